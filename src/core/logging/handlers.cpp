/*
 * Takes a record through the level check, the filter and the formatter, then writes the line under
 * the lock; errors end up on standard error.
 */
#include "core/logging/handlers.hpp"

#include <cstdio>
#include <stdexcept>

namespace velmora::logging {

Handler::Handler(Level min_level, std::unique_ptr<Formatter> formatter)
    : min_level_(min_level), formatter_(std::move(formatter)) {}

void Handler::handle(const LogRecord& record) {
  if (record.level < min_level_) return;
  if (filter_ && !filter_->allow(record)) return;
  try {
    // Formatting happens before the lock is taken, so a slow record does not hold up other
    // threads' writes.
    std::string line = formatter_->format(record);
    line += '\n';
    std::lock_guard lock(mutex_);
    emit(line, record);
  } catch (const std::exception& e) {
    report_failure(e.what());
  } catch (...) {
    report_failure("unknown error");
  }
}

void Handler::report_failure(std::string_view what) const {
  // One call, so that concurrent reports stay whole lines too.
  std::string text = "[!] 日志写入失败 (" + target() + "): " + std::string(what) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void StreamHandler::emit(const std::string& line, const LogRecord&) {
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.flush();
  if (!out_) {
    // A stream in a failed state ignores further output, so the state is cleared before throwing
    // to give the next line a chance.
    out_.clear();
    throw std::runtime_error("the stream refused the line");
  }
}

}  // namespace velmora::logging
