#pragma once
// Text rules of the log readers: undecodable bytes are dropped, lines are
// stripped of white space as Unicode defines it, and keyword matching
// ignores letter case.
#include <string>
#include <string_view>

namespace velmora::logging {

// `bytes` as UTF-8 with every byte that does not decode dropped.
std::string drop_undecodable(std::string_view bytes);

// `text` (valid UTF-8) without leading and trailing white space: ASCII
// white space, the separators U+001C..U+001F and the Unicode spaces.
std::string_view strip_space(std::string_view text);

// `text` (valid UTF-8) in lower case, letter by letter.
std::string to_lower(std::string_view text);

// Whether `text` contains `lowered` (already through to_lower), ignoring case.
bool contains_ignoring_case(std::string_view text, std::string_view lowered);

}  // namespace velmora::logging
