/*
 * Wraps one POSIX descriptor for appending. open records the device and inode of the file it
 * opened, and size_if_current compares them with what the path names now, so a caller can notice a
 * replaced file and call open again; write goes on using the held descriptor.
 */
#include "core/logging/append_file.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::logging {

AppendFile::~AppendFile() { close(); }

void AppendFile::open() {
  close();
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
  // O_APPEND puts each write at the current end, even when another descriptor has extended the
  // file.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path_.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because ::close may change errno.
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "stat " + path_.string());
  }
  fd_ = fd;
  device_ = st.st_dev;
  inode_ = st.st_ino;
}

void AppendFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::uint64_t> AppendFile::size_if_current() const {
  if (fd_ < 0) return std::nullopt;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
  // Inode numbers are unique only within one device, so both must match.
  if (static_cast<std::uint64_t>(st.st_dev) != device_ || static_cast<std::uint64_t>(st.st_ino) != inode_)
    return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

void AppendFile::write(std::string_view data) {
  if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "write " + path_.string());
  // The system may take fewer bytes than asked; the loop goes on with the rest.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write " + path_.string());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace velmora::logging
