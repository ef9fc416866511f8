/*
 * Turns a log record into text: three layouts separated by bars and one JSON object. The text
 * layouts build their main line and let append_traceback add the exception lines below it; the
 * JSON layout fills an ordered object and prints it through dump_spaced, with the traceback as an
 * array inside. The formatters hold no state, so several threads can format with the same one at
 * once.
 */
#include "core/logging/formatters.hpp"

#include <fmt/format.h>

namespace velmora::logging {
namespace {

using OJson = nlohmann::ordered_json;

// The milliseconds are cut off, not rounded: 999'999 microseconds give 999, so the field never
// grows to four digits.
std::string file_timestamp(const DateTime& t) {
  DateTimeFields f = t.fields();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03}", f.year, f.month, f.day, f.hour, f.minute,
                     f.second, f.microsecond / 1000);
}

// The exception lines below the record's own line.
void append_traceback(std::string& out, const LogRecord& r) {
  if (!r.exception) return;
  for (const std::string& line : r.exception->traceback) {
    out += '\n';
    out += line;
  }
}

// Text from outside (messages, exception texts) may hold invalid UTF-8:
// it is replaced rather than refused.
std::string dump_value(const OJson& v) { return v.dump(-1, ' ', false, OJson::error_handler_t::replace); }

// json.dumps layout: ", " between items and ": " after keys.
void dump_spaced(const OJson& v, std::string& out) {
  // Recurses because the library's compact dump puts no spaces after separators:
  // {"a":[1,2],"b":{}} comes out as {"a": [1, 2], "b": {}}. Empty containers take the last branch
  // and print as {} or [].
  if (v.is_object() && !v.empty()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      // The key goes through the same dump as a value to get its quotes and escapes.
      out += dump_value(OJson(it.key()));
      out += ": ";
      dump_spaced(it.value(), out);
    }
    out += '}';
  } else if (v.is_array() && !v.empty()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      dump_spaced(e, out);
    }
    out += ']';
  } else {
    out += dump_value(v);
  }
}

}  // namespace

std::string_view ColoredFormatter::colour_of(std::string_view level_name) {
  if (level_name == "DEBUG") return "\x1b[36m";
  if (level_name == "INFO") return "\x1b[32m";
  if (level_name == "WARNING") return "\x1b[33m";
  if (level_name == "ERROR") return "\x1b[31m";
  if (level_name == "CRITICAL") return "\x1b[41m";
  return "\x1b[0m";
}

std::string ColoredFormatter::format(const LogRecord& r) const {
  DateTimeFields f = r.created.fields();
  std::string level = fmt::format("{}{}\x1b[0m", colour_of(r.level_name()), r.level_name());
  // The width of 8 counts the escape bytes, so it never pads in practice.
  std::string out = fmt::format("{:02}:{:02}:{:02} \u2502 {:<8} \u2502 {} \u2502 {}", f.hour, f.minute, f.second, level,
                                r.logger, r.message);
  append_traceback(out, r);
  return out;
}

std::string FileFormatter::format(const LogRecord& r) const {
  // The level is padded to 8, the length of CRITICAL, so the columns after it line up.
  // LogDirectory::read finds levels by the "| " before them, so that separator has to stay.
  std::string out = fmt::format("{} | {:<8} | {} | {}:{} | {}", file_timestamp(r.created), r.level_name(), r.logger,
                                r.function, r.line, r.message);
  append_traceback(out, r);
  return out;
}

std::string AuditFormatter::format(const LogRecord& r) const {
  std::string out = fmt::format("{} | {} | AUDIT | {}", file_timestamp(r.created), r.level_name(), r.message);
  append_traceback(out, r);
  return out;
}

std::string JsonFormatter::format(const LogRecord& r) const {
  // Keys are printed in the order they are inserted here. Line feeds inside texts are escaped,
  // which keeps a record on one line even with a traceback.
  OJson o = OJson::object();
  o["timestamp"] = r.created.to_iso();
  o["level"] = r.level_name();
  o["logger"] = r.logger;
  o["message"] = r.message;
  o["module"] = r.module;
  o["function"] = r.function;
  o["line"] = r.line;
  // Without an exception the key is left out altogether; with one, an unknown type or message is
  // written as null.
  if (r.exception) {
    OJson e = OJson::object();
    e["type"] = r.exception->type ? OJson(*r.exception->type) : OJson(nullptr);
    e["message"] = r.exception->message ? OJson(*r.exception->message) : OJson(nullptr);
    e["traceback"] = r.exception->traceback;
    o["exception"] = std::move(e);
  }
  if (r.extra) o["extra"] = *r.extra;
  std::string out;
  dump_spaced(o, out);
  return out;
}

}  // namespace velmora::logging
