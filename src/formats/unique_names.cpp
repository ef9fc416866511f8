#include "formats/unique_names.hpp"

#include "core/utf8.hpp"

namespace velmora {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

UniqueNames::UniqueNames(std::initializer_list<std::string_view> reserved,
                         std::initializer_list<std::string_view> reserved_any_case) {
  // As written, like the names taken: a group name with bytes that are not
  // UTF-8 reads back as its valid form.
  for (std::string_view name : reserved) taken_.insert(utf8::replace_invalid(name));
  for (std::string_view name : reserved_any_case) reserved_folded_.insert(ascii_lower(name));
}

bool UniqueNames::is_free(const std::string& name) const {
  return !taken_.count(name) && !reserved_folded_.count(ascii_lower(name));
}

std::string UniqueNames::take(std::string_view name) {
  // Two names that differ only in bytes that are not UTF-8 are written alike.
  const std::string base = utf8::replace_invalid(name);
  std::string candidate = base;
  for (int n = 2; !is_free(candidate); ++n) candidate = base + " " + std::to_string(n);
  taken_.insert(candidate);
  return candidate;
}

}  // namespace velmora
