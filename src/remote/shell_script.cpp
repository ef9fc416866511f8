/*
 * Builds shell text for remote commands. One function turns a value into a single-quoted shell
 * word, the other fills the {{NAME}} slots of a template. Values go in as they are, so a caller
 * quotes them first.
 */
#include "remote/shell_script.hpp"

#include <stdexcept>

namespace velmora {

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added
    // and the word reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

std::string render_script(std::string_view tmpl,
                          std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) break;
    std::size_t close = tmpl.find("}}", open + 2);
    // Opening braces that are never closed stay in the output as plain text.
    if (close == std::string_view::npos) break;
    out.append(tmpl.substr(pos, open - pos));
    std::string_view name = tmpl.substr(open + 2, close - open - 2);
    const std::string* value = nullptr;
    for (const auto& kv : values)
      if (kv.first == name) value = &kv.second;
    if (!value) throw std::logic_error("script placeholder without a value: " + std::string(name));
    out += *value;
    // The search goes on in the template, not in the output, so braces inside an inserted value
    // are not expanded.
    pos = close + 2;
  }
  out.append(tmpl.substr(pos));
  return out;
}

}  // namespace velmora
