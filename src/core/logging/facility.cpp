/*
 * Builds the logging tree: a root logger with console and file handlers, and named loggers created
 * on demand beneath it. The constructor prepares the folder, then the root's handlers, then the
 * separate audit logger; files_ keeps the file handlers so that reopen_files can reach them later.
 */
#include "core/logging/facility.hpp"

#include <system_error>

#include "core/errors.hpp"

namespace velmora::logging {
namespace fs = std::filesystem;

LogFacility::LogFacility(fs::path dir, std::ostream& console) : dir_(std::move(dir)) {
  try {
    fs::create_directories(dir_);
    root_.set_level(Level::kDebug);
    root_.clear_handlers();

    root_.add_handler(std::make_shared<StreamHandler>(console, Level::kInfo, std::make_unique<ColoredFormatter>()));
    auto app = std::make_shared<SizeRotatingFileHandler>(dir_ / "app.log", kAppLogMaxBytes, kAppLogBackups,
                                                         Level::kDebug, std::make_unique<FileFormatter>());
    auto error = std::make_shared<DailyRotatingFileHandler>(dir_ / "error.log", kErrorLogBackups, Level::kError,
                                                            std::make_unique<FileFormatter>());
    error->set_filter(std::make_unique<ErrorOnlyFilter>());
    auto json = std::make_shared<SizeRotatingFileHandler>(dir_ / "app.json.log", kJsonLogMaxBytes, kJsonLogBackups,
                                                          Level::kInfo, std::make_unique<JsonFormatter>());
    auto audit = std::make_shared<SizeRotatingFileHandler>(dir_ / "audit.log", kAuditLogMaxBytes, kAuditLogBackups,
                                                           Level::kInfo, std::make_unique<AuditFormatter>());
    root_.add_handler(app);
    root_.add_handler(error);
    root_.add_handler(json);
    Logger& audit_logger = get_logger("audit");
    audit_logger.add_handler(audit);
    // Keeps audit records out of the root's console and files.
    audit_logger.set_propagate(false);
    files_ = {app, error, json, audit};
  } catch (const std::system_error& e) {
    // filesystem_error derives from system_error, so a folder that cannot be created also ends
    // here.
    throw StartupError("日志目录无法使用: " + dir_.string() + ": " + e.code().message());
  }
}

Logger& LogFacility::get_logger(std::string_view name) {
  // The root is not in the map, so it is answered before the lock is taken.
  if (name.empty() || name == root_.name()) return root_;
  // Held over lookup and insertion, so two threads asking for the same new name get one Logger.
  std::lock_guard lock(loggers_mutex_);
  auto it = loggers_.find(name);
  if (it == loggers_.end()) {
    // Each Logger has its own allocation, so references handed out earlier stay valid as the map
    // grows.
    it = loggers_.emplace(std::string(name), std::make_unique<Logger>(std::string(name), &root_)).first;
  }
  return *it->second;
}

void LogFacility::reopen_files() {
  for (const auto& f : files_) f->reopen_if_replaced();
}

}  // namespace velmora::logging
