// The .env reader over any file contents. Every entry it yields must be one
// a settings file can express: written back as `export NAME="value"` lines
// (double quotes, backslash escapes) and read again, the entries are the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/dotenv.hpp"
#include "support/check.hpp"

using velmora::fuzz::shown;

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string written(const velmora::DotenvEntries& entries) {
  std::string out;
  for (const auto& [name, value] : entries) {
    // "export " is taken off once: a name that itself starts with it survives.
    out += "export " + name + "=\"";
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\"\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const velmora::DotenvEntries entries = velmora::parse_dotenv(text);

  for (const auto& [name, value] : entries) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(name.find_first_of("=\n") == std::string::npos, "name " + shown(name));
    FUZZ_CHECK(!blank(name.front()) && !blank(name.back()), "name " + shown(name));
  }

  const std::string again_text = written(entries);
  const velmora::DotenvEntries again = velmora::parse_dotenv(again_text);
  FUZZ_CHECK(again.size() == entries.size(), "rewritten as " + shown(again_text));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    FUZZ_CHECK(again[i] == entries[i],
               "entry " + std::to_string(i) + ": " + shown(entries[i].first) + "=" + shown(entries[i].second) +
                   " reads back as " + shown(again[i].first) + "=" + shown(again[i].second));
  }
  return 0;
}
