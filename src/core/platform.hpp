#pragma once
// Everything that differs by operating system lives here, so that a port
// replaces only this module.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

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

// An advisory lock on a directory, held until the object goes. The running
// panel holds its data folder's lock shared; what must not run beside it
// (a restore) asks for it exclusively.
class DirectoryLock {
 public:
  // Nothing when another process holds a lock that conflicts.
  static std::optional<DirectoryLock> try_acquire(const std::filesystem::path& dir, bool exclusive);
  DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirectoryLock& operator=(DirectoryLock&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~DirectoryLock();

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_;
};

// Gives `path` the owner and group of `reference` when the process runs as
// root (a restore run by root into a service user's folder); else nothing.
void take_owner_of(const std::filesystem::path& path, const std::filesystem::path& reference);

}  // namespace velmora::platform
