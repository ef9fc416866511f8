#pragma once
// Percent encoding as URLs, form values and HTTP header parameters use it.
#include <string>
#include <string_view>

namespace velmora {

// Every byte except ASCII letters, digits, "-._~" and the characters of
// `also_keep` becomes "%XX" (upper-case hex); with `space_as_plus` a space
// becomes "+" (form encoding).
std::string percent_encode(std::string_view text, std::string_view also_keep = {}, bool space_as_plus = false);
// Decodes %XX escapes; `plus_as_space` for query strings.
std::string percent_decode(std::string_view text, bool plus_as_space);

}  // namespace velmora
