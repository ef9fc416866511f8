#pragma once
// The panel's files hold password hashes, keys and subscription tokens:
// they are for the owner of the process alone.
#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

// Takes away the group's and everyone else's access to `path` when it has
// any, and says how, e.g. "0644 → 0600"; nothing when `path` is missing or
// already private. Throws std::filesystem::filesystem_error when the mode
// cannot be changed.
std::optional<std::string> restrict_to_owner(const std::filesystem::path& path);

// Creates `dir` (and its missing parents) unless it exists; `dir` itself is
// the owner's alone.
void create_private_directory(const std::filesystem::path& dir);

}  // namespace velmora
