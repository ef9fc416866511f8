#pragma once
// Turning bytes read from a remote host into text.
#include <string>
#include <string_view>

namespace velmora {

// `bytes` as valid UTF-8: every maximal ill-formed subsequence (an invalid
// lead byte, or a sequence cut short) becomes one U+FFFD, the way Python's
// "replace" decoding and the WHATWG decoder do it. Valid input is unchanged.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace velmora
