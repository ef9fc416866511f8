#pragma once
// Reader for the common dotenv form: NAME=value lines, blank lines and
// comments ignored, optional "export ", single- or double-quoted values
// (double quotes take backslash escapes and may span lines), inline
// comments after unquoted values. "$" is never interpolated.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

using DotenvEntries = std::vector<std::pair<std::string, std::string>>;

DotenvEntries parse_dotenv(std::string_view text);

}  // namespace velmora
