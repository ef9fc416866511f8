// Line layouts of the four formatters and the record's source names.
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/logging/formatters.hpp"
#include "core/logging/log_files.hpp"
#include "core/logging/record.hpp"

namespace velmora::logging {
namespace {

using OJson = nlohmann::ordered_json;

// The default of 123456 microseconds shows up as ",123" in the file layouts and in full in the
// JSON timestamp. The tests change just the fields they are about.
LogRecord sample(Level level, std::string message = "hello", int microsecond = 123456) {
  LogRecord r;
  r.created = DateTime::from_fields({2024, 1, 31, 13, 5, 9, microsecond});
  r.level = level;
  r.logger = "svc";
  r.message = std::move(message);
  r.module = "traffic_service";
  r.function = "sync";
  r.line = 42;
  return r;
}

ExceptionInfo thrown_info() {
  try {
    try {
      throw std::logic_error("inner");
    } catch (...) {
      // throw_with_nested() stores the exception being handled, so it must run inside this catch
      // block for "inner" to become the cause of "boom".
      std::throw_with_nested(std::runtime_error("boom"));
    }
  } catch (...) {
    // source_location::current() is evaluated here, so the traceback names this file and this line
    // as the place of logging.
    return describe_exception(std::current_exception(), std::source_location::current());
  }
  return {};
}

TEST(LoggingFormat, TextLayouts) {
  // The level is padded to eight characters, the length of CRITICAL, so the columns line up. The
  // audit layout below has no padding and leaves out the logger and function names.
  EXPECT_EQ(FileFormatter().format(sample(Level::kInfo)), "2024-01-31 13:05:09,123 | INFO     | svc | sync:42 | hello");
  EXPECT_EQ(FileFormatter().format(sample(Level::kCritical)),
            "2024-01-31 13:05:09,123 | CRITICAL | svc | sync:42 | hello");
  EXPECT_EQ(AuditFormatter().format(sample(Level::kWarning, "✅ 部署 - 成功")),
            "2024-01-31 13:05:09,123 | WARNING | AUDIT | ✅ 部署 - 成功");
  EXPECT_EQ(FileFormatter().format(sample(Level::kDebug, "x", 999)), "2024-01-31 13:05:09,000 | DEBUG    | svc | sync:42 | x")
      << "milliseconds are cut, not rounded";
}

TEST(LoggingFormat, ConsoleColoursOnlyTheLevelName) {
  const struct {
    Level level;
    const char* field;
  } cases[] = {
      {Level::kDebug, "\x1b[36mDEBUG\x1b[0m"},     {Level::kInfo, "\x1b[32mINFO\x1b[0m"},
      {Level::kWarning, "\x1b[33mWARNING\x1b[0m"}, {Level::kError, "\x1b[31mERROR\x1b[0m"},
      {Level::kCritical, "\x1b[41mCRITICAL\x1b[0m"},
  };
  for (const auto& c : cases) {
    LogRecord r = sample(c.level);
    // The console shows the time without date or milliseconds. The reset code follows the level
    // name directly, so the colour does not run on into the separator and the message.
    EXPECT_EQ(ColoredFormatter().format(r), std::string("13:05:09 │ ") + c.field + " │ svc │ hello");
    EXPECT_EQ(r.level_name(), level_name(c.level)) << "the record keeps the plain name";
  }
  // An unknown level name gets the reset code, which leaves its text uncoloured.
  EXPECT_EQ(ColoredFormatter::colour_of("NOTICE"), "\x1b[0m");
}

TEST(LoggingFormat, JsonLine) {
  // The expected text is a raw string, so its \n and \" are the two-character JSON escapes, while
  // Chinese text and the emoji stay as UTF-8. Without an exception or extra fields, those two keys
  // are absent.
  EXPECT_EQ(JsonFormatter().format(sample(Level::kInfo, "节点 \"a\"\n✅")),
            R"({"timestamp": "2024-01-31T13:05:09.123456", "level": "INFO", "logger": "svc", )"
            R"("message": "节点 \"a\"\n✅", "module": "traffic_service", "function": "sync", "line": 42})");
  // A zero fraction is left out.
  std::string whole = JsonFormatter().format(sample(Level::kInfo, "x", 0));
  EXPECT_EQ(OJson::parse(whole)["timestamp"], "2024-01-31T13:05:09");

  LogRecord r = sample(Level::kError, "bad \xff byte");
  // The missing message must become null in the JSON instead of an empty string or a left-out key.
  r.exception = ExceptionInfo{"std::runtime_error", std::nullopt, {"Traceback:", "std::runtime_error"}};
  r.extra = OJson{{"node_id", 7}, {"名称", "节点"}, {"tags", OJson::array()}};
  std::string line = JsonFormatter().format(r);
  // A log file is read line by line, so even a record with a traceback has to fit on one line.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  OJson parsed = OJson::parse(line);
  // ordered_json keeps the keys in the order of the text, so this checks the order in which they
  // were written.
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "logger", "message", "module", "function", "line",
                                            "exception", "extra"}));
  EXPECT_EQ(parsed["message"], "bad \xef\xbf\xbd byte") << "undecodable bytes become U+FFFD, the line stays JSON";
  // dump() writes the parsed value anew without spaces, so this compares content. The spacing of
  // the original line is checked on the line itself, below.
  EXPECT_EQ(parsed["exception"].dump(), R"({"type":"std::runtime_error","message":null,"traceback":["Traceback:","std::runtime_error"]})");
  EXPECT_NE(line.find(R"("extra": {"node_id": 7, "名称": "节点", "tags": []})"), std::string::npos) << line;
}

TEST(LoggingFormat, ExceptionLinesFollowTheRecordLine) {
  LogRecord r = sample(Level::kError, "同步失败");
  r.exception = thrown_info();
  ASSERT_EQ(r.exception->type, "std::runtime_error");
  EXPECT_EQ(r.exception->message, "boom");
  // The first traceback line holds a source line number that moves with edits to this file, so it
  // is taken from the record. The outer exception comes next and its cause last.
  const std::string trace = "\n" + r.exception->traceback[0] + "\nstd::runtime_error: boom\ncaused by: std::logic_error: inner";
  EXPECT_TRUE(r.exception->traceback[0].starts_with("Traceback (logged at logging_format_test.cpp:")) << r.exception->traceback[0];
  EXPECT_EQ(FileFormatter().format(r), "2024-01-31 13:05:09,123 | ERROR    | svc | sync:42 | 同步失败" + trace);
  EXPECT_EQ(ColoredFormatter().format(r), "13:05:09 │ \x1b[31mERROR\x1b[0m │ svc │ 同步失败" + trace);

  // Something that is not a std::exception still has a type.
  ExceptionInfo odd;
  try {
    throw 42;
  } catch (...) {
    odd = describe_exception(std::current_exception(), std::source_location::current());
  }
  EXPECT_EQ(odd.type, "int");
  EXPECT_EQ(odd.message, std::nullopt);
  // Without a message the closing line is the bare type, with no colon after it.
  EXPECT_EQ(odd.traceback.back(), "int");
}

TEST(LoggingFormat, SourceNames) {
  // The signatures are in the style GCC prints. The name is what remains without return type,
  // scope, parameters, trailing lambda and template notes. In "operator()()" the first pair of
  // brackets belongs to the name, so cutting at the first bracket would be wrong.
  const std::pair<const char*, const char*> functions[] = {
      {"void velmora::Traffic::sync(int) const", "sync"},
      {"int main()", "main"},
      {"ns::{anonymous}::X::m(int) const::<lambda()>", "m"},
      {"T ns::tf(T) [with T = int]", "tf"},
      {"void ns::Y::operator()()", "operator()"},
      {"std::map<int, int> velmora::g(std::vector<int>)", "g"},
      {"velmora::X<int, long>::X()", "X"},
  };
  for (const auto& [signature, name] : functions) EXPECT_EQ(function_name(signature), name) << signature;
  EXPECT_EQ(module_name("/work/src/services/traffic_service.cpp"), "traffic_service");
  // Backslashes count as separators on every platform, since the path is plain text here.
  EXPECT_EQ(module_name("C:\\src\\x.hpp"), "x");
  EXPECT_EQ(module_name("plain"), "plain");
}

TEST(LoggingFormat, Sizes) {
  // 1280 / 1024 is exactly 1.25 and prints as 1.2. 1048575 / 1024 is just below 1024, so it stays
  // in KB although it prints as 1024.0. TB is the last unit, so 2 to the power of 50 gives 1024.0
  // TB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0.0 B"},
      {1023, "1023.0 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // an exact tie rounds to even
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // compared with 1024 before rounding
      {10485760, "10.0 MB"},
      {1ULL << 40, "1.0 TB"},
      {1ULL << 50, "1024.0 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

}  // namespace
}  // namespace velmora::logging
