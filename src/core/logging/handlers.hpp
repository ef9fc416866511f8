#pragma once
// Handlers receive records, keep those at or above their minimum level (and
// passing their filter), format them and write one whole line at a time
// under their own lock, so lines from several threads never interleave. A
// failed write never reaches the caller: it is reported on standard error.
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "core/logging/formatters.hpp"
#include "core/logging/record.hpp"

namespace velmora::logging {

class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool allow(const LogRecord& record) const = 0;
};

// Passes ERROR and above only.
class ErrorOnlyFilter final : public Filter {
 public:
  bool allow(const LogRecord& record) const override { return record.level >= Level::kError; }
};

class Handler {
 public:
  Handler(Level min_level, std::unique_ptr<Formatter> formatter);
  virtual ~Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  Level min_level() const { return min_level_; }
  void set_filter(std::unique_ptr<Filter> filter) { filter_ = std::move(filter); }

  // Never throws.
  void handle(const LogRecord& record);

 protected:
  // Writes one formatted line (line feed included); called under the lock.
  virtual void emit(const std::string& line, const LogRecord& record) = 0;
  // Names the target in failure reports.
  virtual std::string target() const = 0;
  void report_failure(std::string_view what) const;

  std::mutex mutex_;

 private:
  Level min_level_;
  std::unique_ptr<Formatter> formatter_;
  std::unique_ptr<Filter> filter_;
};

// Writes to a stream (the console), flushing after every line.
class StreamHandler final : public Handler {
 public:
  StreamHandler(std::ostream& out, Level min_level, std::unique_ptr<Formatter> formatter)
      : Handler(min_level, std::move(formatter)), out_(out) {}

 protected:
  void emit(const std::string& line, const LogRecord& record) override;
  std::string target() const override { return "console"; }

 private:
  std::ostream& out_;
};

}  // namespace velmora::logging
