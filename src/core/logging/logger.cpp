/*
 * Builds records and hands them to handlers, first the logger's own, then those up the parent
 * chain until propagation is off. The parent is a plain pointer, so it must outlive its children.
 * Handler lists are guarded by a shared mutex, levels and propagation are atomic, so both can
 * change while other threads log.
 */
#include "core/logging/logger.hpp"

#include <mutex>

namespace velmora::logging {

Logger::Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

Level Logger::effective_level() const {
  for (const Logger* l = this; l; l = l->parent_) {
    // 0 means unset and moves on to the parent: under a root at INFO (20), an unset logger drops
    // DEBUG (10).
    if (int v = l->level_.load()) return static_cast<Level>(v);
  }
  return Level::kWarning;
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  std::unique_lock lock(handlers_mutex_);
  handlers_.push_back(std::move(handler));
}

void Logger::clear_handlers() {
  // Waits for running dispatches, which hold the lock shared; a handler must therefore not change
  // its own logger's list while handling a record.
  std::unique_lock lock(handlers_mutex_);
  handlers_.clear();
}

void Logger::log(Level level, std::string message, RecordDetails details, Where where) const {
  if (!enabled_for(level)) return;
  LogRecord r;
  r.created = DateTime::now();
  r.level = level;
  r.logger = name_;
  r.message = std::move(message);
  r.module = module_name(where.file_name());
  r.function = function_name(where.function_name());
  r.line = where.line();
  if (details.exception) r.exception = describe_exception(details.exception, where);
  r.extra = std::move(details.extra);
  dispatch(r);
}

void Logger::dispatch(const LogRecord& record) const {
  // Only the writing logger's level decides; the handlers' levels then sort.
  for (const Logger* l = this; l; l = l->parent_) {
    {
      std::shared_lock lock(l->handlers_mutex_);
      for (const auto& h : l->handlers_) h->handle(record);
    }
    if (!l->propagate_.load()) break;
  }
}

// The location is passed on explicitly; otherwise records would name this wrapper instead of the
// caller.
void Logger::debug(std::string message, Where where) const { log(Level::kDebug, std::move(message), {}, where); }
void Logger::info(std::string message, Where where) const { log(Level::kInfo, std::move(message), {}, where); }
void Logger::warning(std::string message, Where where) const { log(Level::kWarning, std::move(message), {}, where); }
void Logger::error(std::string message, Where where) const { log(Level::kError, std::move(message), {}, where); }
void Logger::critical(std::string message, Where where) const {
  log(Level::kCritical, std::move(message), {}, where);
}
// With no exception in flight the pointer is null, and a plain ERROR record is written.
void Logger::exception(std::string message, std::exception_ptr error, Where where) const {
  log(Level::kError, std::move(message), {error, std::nullopt}, where);
}

}  // namespace velmora::logging
