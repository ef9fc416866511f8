#pragma once
// Everything that differs by operating system lives here, so that a port
// replaces only this module.
#include <cstddef>
#include <filesystem>
#include <string>

namespace velmora::platform {

// Absolute path of the running executable.
std::filesystem::path executable_path();

// Opens `url` in the desktop's default browser without a shell. Does nothing
// (and prints nothing) when the machine has no desktop opener.
void open_url(const std::string& url);

// Creates or replaces `path` with `content`, readable by the owner only.
void write_private_file(const std::filesystem::path& path, const std::string& content);

// Creates `path` empty, readable by the owner only, unless it exists.
void create_private_file(const std::filesystem::path& path);

// The process's limit of open file descriptors (the soft limit).
std::size_t open_file_limit();
// Raises that limit towards the hard limit, to `at_most`; never lowers it.
void raise_open_file_limit(std::size_t at_most);

}  // namespace velmora::platform
