#pragma once
// The read side of the log directory: listing, reading the tail of a file
// with a level filter, and deleting old files. Plain file work on the
// calling thread; nothing here writes log lines.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::logging {

struct LogFileEntry {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::string size_human;
  std::string modified;  // ISO 8601 local time
};

// "0.0 B", "1.5 KB", "10.0 MB", ... "2.0 TB".
std::string format_size(std::uint64_t bytes);

// The path of `name` when it is a plain file name that stays directly inside
// `dir`: not empty, no "..", "/", "\", NUL, not longer than the system
// allows, and not a link to a place outside. Nothing otherwise.
std::optional<std::filesystem::path> plain_log_file(const std::filesystem::path& dir, std::string_view name);

class LogDirectory {
 public:
  explicit LogDirectory(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }

  // Every regular file whose name ends in ".log", by name.
  std::vector<LogFileEntry> list() const;

  // The last `lines` lines of `filename` (all when fewer; none when the file
  // is missing or the name is not plain), after keeping only the lines that
  // contain "| " + `level` when given; each stripped of surrounding white
  // space, in file order. Reads from the end only as far as needed.
  std::vector<std::string> read(std::string_view filename, std::size_t lines = 200,
                                std::optional<std::string_view> level = std::nullopt) const;

  // Deletes the regular files directly inside whose name contains ".log"
  // and that were last modified more than `days` days ago; returns how many.
  int clear_older_than(int days) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace velmora::logging
