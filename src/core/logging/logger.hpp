#pragma once
// Named loggers. A record written to a logger at or above its effective
// level goes to the logger's own handlers and, unless propagation is off,
// to the root logger's handlers. Loggers other than the root have no level
// of their own until one is set; they then follow the root.
//
//   auto& log = logging::get_logger("traffic_service");
//   log.info("同步完成");
//   log.warning(fmt::format("节点 {} 超出流量限制", id));
//   try { ... } catch (...) { log.exception("同步失败"); }          // ERROR with the exception
//   log.log(Level::kInfo, "统计", {.extra = {{"node_id", id}}});    // extra data for app.json.log
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logging/handlers.hpp"

namespace velmora::logging {

// What a record may carry besides its message.
struct RecordDetails {
  std::exception_ptr exception{};               // written as exception information
  std::optional<nlohmann::ordered_json> extra{};  // written as "extra" in app.json.log
};

class Logger {
 public:
  using Where = std::source_location;

  // `parent` receives propagated records; null for the root.
  Logger(std::string name, Logger* parent);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  void set_level(Level level) { level_.store(static_cast<int>(level)); }
  Level effective_level() const;
  bool enabled_for(Level level) const { return level >= effective_level(); }

  void add_handler(std::shared_ptr<Handler> handler);
  void clear_handlers();
  void set_propagate(bool propagate) { propagate_.store(propagate); }

  void log(Level level, std::string message, RecordDetails details = {}, Where where = Where::current()) const;
  void debug(std::string message, Where where = Where::current()) const;
  void info(std::string message, Where where = Where::current()) const;
  void warning(std::string message, Where where = Where::current()) const;
  void error(std::string message, Where where = Where::current()) const;
  void critical(std::string message, Where where = Where::current()) const;
  // ERROR with `error` (by default the exception being handled) attached.
  void exception(std::string message, std::exception_ptr error = std::current_exception(),
                 Where where = Where::current()) const;

 private:
  void dispatch(const LogRecord& record) const;

  std::string name_;
  Logger* parent_;
  std::atomic<int> level_{0};  // 0: not set, follow the parent
  std::atomic<bool> propagate_{true};
  mutable std::shared_mutex handlers_mutex_;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

}  // namespace velmora::logging
