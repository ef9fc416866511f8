/*
 * Carries out the platform module's tasks with Linux system calls. Failures to open, write or lock
 * are thrown as std::system_error with the path in the message, while launching the browser and
 * raising the descriptor limit fail silently. A lock is an open directory descriptor: try_acquire
 * hands it to a DirectoryLock, whose destructor closes it and so ends the lock.
 */
#include "core/platform.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora::platform {

std::filesystem::path executable_path() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

void open_url(const std::string& url) {
  // Only a graphical session has a browser to open.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return;
  // The child gets /dev/null as its three standard streams, so its output does not reach this
  // process's terminal.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) {
    int status = 0;
    // Reaps the child, which would otherwise remain a zombie; the caller is blocked until it
    // exits.
    waitpid(pid, &status, 0);
  }
}

void write_private_file(const std::filesystem::path& path, const std::string& content) {
  // The mode given to open counts only when it creates the file; the fchmod is for a file that
  // already existed with wider permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  ::fchmod(fd, 0600);
  std::size_t off = 0;
  // write may take fewer bytes than asked: if it takes 4 of 10, the next call starts at offset 4
  // with 6 left.
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), path.string());
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), path.string());
}

void create_private_file(const std::filesystem::path& path) {
  // O_EXCL makes the test for existence and the creation one step, so an existing file is neither
  // opened nor changed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return;
    throw std::system_error(errno, std::generic_category(), path.string());
  }
  ::close(fd);
}

std::size_t open_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(r.rlim_cur);
}

void raise_open_file_limit(std::size_t at_most) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  rlim_t wanted = static_cast<rlim_t>(at_most);
  // With soft limit 1024, hard limit 4096 and at_most 65536, wanted becomes 4096; with at_most 512
  // the soft limit stays at 1024.
  if (r.rlim_max != RLIM_INFINITY && wanted > r.rlim_max) wanted = r.rlim_max;
  if (r.rlim_cur != RLIM_INFINITY && wanted > r.rlim_cur) {
    r.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

std::optional<DirectoryLock> DirectoryLock::try_acquire(const std::filesystem::path& dir, bool exclusive) {
  // A flock lasts until every copy of its descriptor is closed; O_CLOEXEC keeps a spawned program
  // from holding on to the lock.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), dir.string());
  while (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(err, std::generic_category(), dir.string());
  }
  return DirectoryLock(fd);
}

DirectoryLock::~DirectoryLock() {
  // A moved-from lock holds -1 and has nothing to close.
  if (fd_ >= 0) ::close(fd_);
}

void take_owner_of(const std::filesystem::path& path, const std::filesystem::path& reference) {
  if (::geteuid() != 0) return;
  struct stat st {};
  if (::stat(reference.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), reference.string());
  // A symbolic link at path is changed itself, whereas stat above follows one at reference.
  if (::lchown(path.c_str(), st.st_uid, st.st_gid) != 0)
    throw std::system_error(errno, std::generic_category(), path.string());
}

}  // namespace velmora::platform
