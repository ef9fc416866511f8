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

}  // namespace velmora::http
