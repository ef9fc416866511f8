#pragma once
// The write side of the logging: the root logger with the console,
// app.log, error.log and app.json.log handlers, and the "audit" logger with
// audit.log. The process has one (owned by LoggerManager); tests and tools
// may build their own on a directory of their choosing.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/file_handlers.hpp"
#include "core/logging/logger.hpp"

namespace velmora::logging {

inline constexpr std::uint64_t kAppLogMaxBytes = 10 * 1024 * 1024;
inline constexpr int kAppLogBackups = 5;
inline constexpr int kErrorLogBackups = 30;
inline constexpr std::uint64_t kJsonLogMaxBytes = 10 * 1024 * 1024;
inline constexpr int kJsonLogBackups = 3;
inline constexpr std::uint64_t kAuditLogMaxBytes = 5 * 1024 * 1024;
inline constexpr int kAuditLogBackups = 10;

class LogFacility {
 public:
  // Creates `dir` with its parents, opens the four files (creating them
  // empty) and attaches the handlers. Throws StartupError when the
  // directory or a file cannot be created.
  LogFacility(std::filesystem::path dir, std::ostream& console);
  LogFacility(const LogFacility&) = delete;
  LogFacility& operator=(const LogFacility&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  Logger& root() { return root_; }
  // The logger of that name, created on first use; the root for "" or "root".
  Logger& get_logger(std::string_view name);
  Logger& audit() { return get_logger("audit"); }

  // Starts fresh live files for those deleted from under the handlers.
  void reopen_files();

 private:
  std::filesystem::path dir_;
  Logger root_{"root", nullptr};
  std::mutex loggers_mutex_;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers_;
  std::vector<std::shared_ptr<FileHandler>> files_;
};

}  // namespace velmora::logging
