#pragma once
// The process-wide logging facility.
//
// One LoggerManager per process, created by the first of init_logging,
// get_log_manager, get_logger or get_audit_logger; later calls return the
// same instance and attach nothing. Its log directory is fixed then:
// LOG_DIR when set and not empty, else <internal files>/logs. Start-up
// (create_app) calls init_logging with the application's paths before the
// server listens, so the four files exist before the first request.
//
// Components write through named loggers; see logger.hpp.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/facility.hpp"
#include "core/logging/log_files.hpp"
#include "core/paths.hpp"
#include "core/environment.hpp"

namespace velmora::logging {

class LoggerManager {
 public:
  // The one instance; created with the default directory when nothing
  // created it before.
  static LoggerManager& instance();

  LoggerManager(const LoggerManager&) = delete;
  LoggerManager& operator=(const LoggerManager&) = delete;

  const std::filesystem::path& log_dir() const { return facility_.dir(); }

  Logger& get_logger(std::string_view name = {}) { return facility_.get_logger(name); }
  Logger& get_audit_logger() { return facility_.audit(); }

  std::vector<LogFileEntry> get_log_files() const { return files_.list(); }
  std::vector<std::string> read_log_file(std::string_view filename, std::size_t lines = 200,
                                         std::optional<std::string_view> level = std::nullopt) const {
    return files_.read(filename, lines, level);
  }
  // Deletes old files, live ones included: the handlers of deleted live
  // files start fresh ones at once, so no later line is lost.
  int clear_old_logs(int days = 30);

  static std::string _format_size(std::uint64_t bytes) { return format_size(bytes); }

 private:
  friend LoggerManager& init_logging(const std::filesystem::path& log_dir);
  explicit LoggerManager(const std::filesystem::path& log_dir);

  LogFacility facility_;
  LogDirectory files_;
};

// The log directory for an environment and the application's paths: LOG_DIR
// when set and not empty, else <internal>/logs; made absolute.
std::filesystem::path log_dir_for(const Environment& env, const AppPaths& paths);

// Creates the manager on `log_dir` unless it exists; returns it either way.
// Throws StartupError when the directory cannot be created.
LoggerManager& init_logging(const std::filesystem::path& log_dir);
// Same, with the directory of the process environment and executable.
LoggerManager& init_logging();

LoggerManager& get_log_manager();
// The root logger without a name.
Logger& get_logger(std::string_view name = {});
Logger& get_audit_logger();

}  // namespace velmora::logging
