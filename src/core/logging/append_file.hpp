#pragma once
// A log file held open for appending. The operating-system part of the
// handlers: one write call per line, and a check that the path still names
// the file we hold (it may have been deleted or moved away meanwhile).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace velmora::logging {

class AppendFile {
 public:
  explicit AppendFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }

  // Opens (creating it, and its folder, when absent) for appending.
  // Throws std::system_error.
  void open();
  void close();

  // The size of the file at the path when it is still the one held open;
  // nothing when the path is gone or names another file.
  std::optional<std::uint64_t> size_if_current() const;

  // Appends all of `data` in one call where the system allows. Throws
  // std::system_error.
  void write(std::string_view data);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

}  // namespace velmora::logging
