#pragma once
// Handlers that append to a file in the log directory and rotate it.
//
// Each keeps its file open for the life of the process. When the path no
// longer names the open file (clearing old logs deleted it, or someone moved
// it), the next line goes to a fresh file at the path: no later line is lost.
#include <cstdint>
#include <filesystem>

#include "core/logging/append_file.hpp"
#include "core/logging/handlers.hpp"

namespace velmora::logging {

class FileHandler : public Handler {
 public:
  // Opens (creating) the file at once; throws std::system_error when it cannot.
  FileHandler(std::filesystem::path path, Level min_level, std::unique_ptr<Formatter> formatter);

  const std::filesystem::path& path() const { return file_.path(); }
  // Starts a fresh file now when the path no longer names the open one.
  void reopen_if_replaced();

 protected:
  // The size of the live file, reopened first when it was replaced. Under the lock.
  std::uint64_t live_size();
  std::string target() const override { return file_.path().string(); }

  AppendFile file_;
};

// Rotates before a line when the file's size plus the line would reach
// `max_bytes`: .N is deleted, .k becomes .k+1, the live file becomes .1.
// An empty file is never rotated (a single line longer than the limit gets
// a file of its own).
class SizeRotatingFileHandler final : public FileHandler {
 public:
  SizeRotatingFileHandler(std::filesystem::path path, std::uint64_t max_bytes, int backup_count, Level min_level,
                          std::unique_ptr<Formatter> formatter);

 protected:
  void emit(const std::string& line, const LogRecord& record) override;

 private:
  void rotate();

  std::uint64_t max_bytes_;
  int backup_count_;
};

// Rotates at the first line of a later local day than the one the file's
// last line was written on (also when the process did not run at midnight):
// the live file becomes <name>.YYYY-MM-DD with that earlier day, and only
// the newest `backup_count` such backups are kept. An empty file is not
// rotated, so a day without lines leaves no backup.
class DailyRotatingFileHandler final : public FileHandler {
 public:
  DailyRotatingFileHandler(std::filesystem::path path, int backup_count, Level min_level,
                           std::unique_ptr<Formatter> formatter);

 protected:
  void emit(const std::string& line, const LogRecord& record) override;

 private:
  void rotate(std::int64_t day);
  void remove_old_backups();

  int backup_count_;
  std::int64_t day_;  // local day number of the live file's last line (or its modification)
};

}  // namespace velmora::logging
