#pragma once
// Serving files from a folder without ever opening anything outside it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace velmora::http {

// The regular file that `relative` names inside `root`, once "." and ".."
// segments and links are resolved; nothing when it is missing, not a regular
// file, absolute, or would leave the folder.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& root,
                                                    std::string_view relative);

// The usual content type for a file name's extension.
std::string content_type_for(const std::filesystem::path& file);

// An answer that streams `file` with its content type.
Response file_response(const std::filesystem::path& file, std::string content_type);

// Whether the request's Accept-Encoding allows gzip (named or through "*",
// and not refused with q=0).
bool accepts_gzip(const Request& request);

// The file that `relative` names inside `root`, as file_response sends it;
// when a precompressed `<relative>.gz` lies beside it, that one is sent
// instead to clients that accept gzip, with the original's content type.
// Nothing when the file itself is not there (as resolve_inside).
std::optional<Response> precompressed_file_response(const Request& request, const std::filesystem::path& root,
                                                    std::string_view relative);

}  // namespace velmora::http
