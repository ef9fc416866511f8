#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::security {

// Standard alphabet, always padded with '='.
std::string base64_encode(std::string_view bytes);

// URL-safe alphabet ('-' and '_'); JWT segments go unpadded, Fernet tokens padded.
std::string base64url_encode(std::string_view bytes, bool pad);

// Standard alphabet with mandatory padding. Anything else (stray characters,
// whitespace, wrong padding, non-zero unused bits) gives nullopt.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet, with or without correct '=' padding; otherwise as strict
// as base64_decode.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace velmora::security
