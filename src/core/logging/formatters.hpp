#pragma once
// The four line layouts. A formatter turns a record into its text without
// the final line feed; exception lines, when any, follow on further lines.
#include <string>

#include "core/logging/record.hpp"

namespace velmora::logging {

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string format(const LogRecord& record) const = 0;
};

// Console: "HH:MM:SS │ <coloured level> │ logger │ message".
class ColoredFormatter final : public Formatter {
 public:
  std::string format(const LogRecord& record) const override;
  // The colour sequence of a level name; the reset sequence for any other name.
  static std::string_view colour_of(std::string_view level_name);
};

// app.log and error.log: "YYYY-MM-DD HH:MM:SS,mmm | LEVEL    | logger | function:line | message".
class FileFormatter final : public Formatter {
 public:
  std::string format(const LogRecord& record) const override;
};

// audit.log: "YYYY-MM-DD HH:MM:SS,mmm | LEVEL | AUDIT | message".
class AuditFormatter final : public Formatter {
 public:
  std::string format(const LogRecord& record) const override;
};

// app.json.log: one JSON object per line, keys in a fixed order, non-ASCII
// written as it is, ", " and ": " between items.
class JsonFormatter final : public Formatter {
 public:
  std::string format(const LogRecord& record) const override;
};

}  // namespace velmora::logging
