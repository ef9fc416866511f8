/*
 * Creates the one logging manager on first demand and hands it out through instance() and the free
 * functions. Once g_manager is set, an acquire load finds it without a lock; creation is
 * serialised by g_create_mutex. A caller that loses the race drops the path it worked out and gets
 * the winner's manager.
 */
#include "core/logging/manager.hpp"

#include <atomic>
#include <iostream>
#include <mutex>

#include "core/platform.hpp"

namespace velmora::logging {
namespace fs = std::filesystem;

namespace {

std::mutex g_create_mutex;
// Never destroyed: records may be written until the process ends.
std::atomic<LoggerManager*> g_manager{nullptr};

}  // namespace

LoggerManager::LoggerManager(const fs::path& log_dir) : facility_(log_dir, std::cout), files_(log_dir) {}

LoggerManager& LoggerManager::instance() {
  if (LoggerManager* m = g_manager.load(std::memory_order_acquire)) return *m;
  return init_logging();
}

int LoggerManager::clear_old_logs(int days) {
  int deleted = files_.clear_older_than(days);
  // Must follow the delete: reopened earlier, a fresh file could still be removed.
  facility_.reopen_files();
  return deleted;
}

fs::path log_dir_for(const Environment& env, const AppPaths& paths) {
  auto it = env.find("LOG_DIR");
  fs::path dir = it != env.end() && !it->second.empty() ? fs::path(it->second) : paths.internal / "logs";
  // With /srv as the working directory, LOG_DIR=logs/../out/ becomes /srv/out/ here and /srv/out
  // below.
  dir = fs::absolute(dir).lexically_normal();
  // No trailing separator, so that joined names compare as expected.
  if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) dir = dir.parent_path();
  return dir;
}

LoggerManager& init_logging(const fs::path& log_dir) {
  std::lock_guard lock(g_create_mutex);
  // Checked again under the lock, as another thread may have created the manager meanwhile.
  if (LoggerManager* m = g_manager.load(std::memory_order_acquire)) return *m;
  // If the constructor throws, nothing is stored and a later call tries again.
  auto* m = new LoggerManager(log_dir);
  g_manager.store(m, std::memory_order_release);
  return *m;
}

LoggerManager& init_logging() {
  if (LoggerManager* m = g_manager.load(std::memory_order_acquire)) return *m;
  return init_logging(log_dir_for(process_environment(), AppPaths::for_executable(platform::executable_path())));
}

LoggerManager& get_log_manager() { return LoggerManager::instance(); }
Logger& get_logger(std::string_view name) { return get_log_manager().get_logger(name); }
Logger& get_audit_logger() { return get_log_manager().get_audit_logger(); }

}  // namespace velmora::logging
