#pragma once
// UTF-8 as the rest of the program needs it: strict validation, the two
// ways of turning arbitrary bytes into text, and Unicode white space.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::utf8 {

// Length of the well-formed sequence starting at `p` (shortest form, no
// surrogates, nothing past U+10FFFF), or 0 when there is none.
std::size_t sequence_length(const unsigned char* p, const unsigned char* end);
char32_t decode(const unsigned char* p, std::size_t length);
void encode(char32_t c, std::string& out);

bool is_valid(std::string_view bytes);
// Every maximal ill-formed subsequence becomes one U+FFFD, as Python's
// "replace" decoding and the WHATWG decoder do. Valid input is unchanged.
std::string replace_invalid(std::string_view bytes);
// Every byte that does not decode is dropped.
std::string drop_invalid(std::string_view bytes);

// White space as Python's str.isspace() knows it: ASCII white space, the
// separators U+001C..U+001F and the Unicode spaces.
bool is_space(char32_t c);
// `text` (valid UTF-8) without leading and trailing white space.
std::string_view strip_space(std::string_view text);

}  // namespace velmora::utf8
