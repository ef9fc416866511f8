// A logging facility of its own on a temporary directory: which records
// reach which files, in which layout, and log_operation around plain and
// awaitable operations.
#include <algorithm>
#include <future>
#include <map>
#include <sstream>
#include <stdexcept>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/logging/facility.hpp"
#include "core/logging/operation.hpp"
#include "core/async.hpp"
#include "support/temp_dir.hpp"

namespace velmora::logging {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// getline treats a final line end as a terminator, so "x\n" gives one line and empty text none.
// The tests rely on this when they take the vector's size as the number of lines written.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// "YYYY-MM-DD HH:MM:SS,mmm"
bool is_file_timestamp(std::string_view s) {
  // Checking the length first keeps the index inside both s and the 23-character pattern below.
  if (s.size() != 23) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char want = "0000-00-00 00:00:00,000"[i];
    // A '0' in the pattern stands for any digit; every other character must match exactly.
    if (want == '0' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != want) return false;
  }
  return true;
}

// Gives each test its own facility, two directory levels below a fresh temporary one, so the
// facility has to create the parents too. Member order matters: dir is built from tmp, and logs
// uses both dir and console. Destruction runs in reverse, so logs goes before the stream and
// directory it was given. Tests read the files while logs is still alive, so a record must be on
// disk when the log call returns.
struct LoggingFacilityTest : ::testing::Test {
  TempDir tmp;
  fs::path dir = tmp.path() / "a" / "logs";
  std::ostringstream console;
  LogFacility logs{dir, console};

  std::string file(const char* name) const { return read_file(dir / name); }
  // Lines of every target that contain `marker`.
  std::map<std::string, int> count(const std::string& marker) const {
    std::map<std::string, int> out;
    auto add = [&](const std::string& target, const std::string& text) {
      // The comparison adds 1 or 0. A target without any lines gets no entry, and the callers'
      // operator[] then reads it as 0.
      for (const auto& line : split_lines(text)) out[target] += line.find(marker) != std::string::npos;
    };
    add("console", console.str());
    for (const char* name : {"app.log", "error.log", "app.json.log", "audit.log"}) add(name, file(name));
    return out;
  }
};

TEST_F(LoggingFacilityTest, StartsWithTheFourFilesEmpty) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator promises no order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"app.json.log", "app.log", "audit.log", "error.log"}));
  for (const auto& n : names) EXPECT_EQ(fs::file_size(dir / n), 0u) << n;
}

TEST_F(LoggingFacilityTest, EachLevelReachesTheFilesItsLevelAllows) {
  // The numbers are the lines expected per target. Debug reaches app.log alone, info and warning
  // also the console and the JSON file, and error.log starts at error.
  const struct {
    Level level;
    int console, app, error, json;
  } cases[] = {
      {Level::kDebug, 0, 1, 0, 0},   {Level::kInfo, 1, 1, 0, 1},     {Level::kWarning, 1, 1, 0, 1},
      {Level::kError, 1, 1, 1, 1},   {Level::kCritical, 1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    // The files keep growing through the loop, so each level needs a marker of its own to be
    // counted separately.
    const std::string marker = "marker-" + std::string(level_name(c.level));
    logs.get_logger("svc").log(c.level, marker);
    auto n = count(marker);
    EXPECT_EQ(n["console"], c.console) << marker;
    EXPECT_EQ(n["app.log"], c.app) << marker;
    EXPECT_EQ(n["error.log"], c.error) << marker;
    EXPECT_EQ(n["app.json.log"], c.json) << marker;
    EXPECT_EQ(n["audit.log"], 0) << marker;
  }
}

TEST_F(LoggingFacilityTest, OneRecordInEveryLayout) {
  // Captured once and passed on explicitly, so the expected line number is known; it is the line
  // of this statement, not of the log call.
  const auto where = std::source_location::current();
  logs.get_logger("svc").log(Level::kError, "同步失败 ✅", {}, where);
  const std::string at = " | svc | TestBody:" + std::to_string(where.line()) + " | 同步失败 ✅";

  auto app = split_lines(file("app.log"));
  ASSERT_EQ(app.size(), 1u);
  EXPECT_TRUE(is_file_timestamp(app[0].substr(0, 23))) << app[0];
  // The level is padded to eight characters, the width of CRITICAL. The separator that follows it
  // is the start of `at`.
  EXPECT_EQ(app[0].substr(23), " | ERROR   " + at);
  EXPECT_EQ(file("error.log"), file("app.log"));

  auto shown = split_lines(console.str());
  ASSERT_EQ(shown.size(), 1u);
  // The console shows only HH:MM:SS, so its colons sit at offsets 2 and 5 and the rest of the line
  // begins at 8.
  EXPECT_EQ(shown[0].substr(2, 1) + shown[0].substr(5, 1), "::");
  EXPECT_EQ(shown[0].substr(8), " │ \x1b[31mERROR\x1b[0m │ svc │ 同步失败 ✅");

  auto json = nlohmann::ordered_json::parse(file("app.json.log"));
  EXPECT_EQ(json["level"], "ERROR") << "plain names in the files, though the console coloured first";
  EXPECT_EQ(json["logger"], "svc");
  EXPECT_EQ(json["module"], "logging_facility_test");
  EXPECT_EQ(json["function"], "TestBody");
  EXPECT_EQ(json["line"], where.line());
  EXPECT_EQ(json["timestamp"].get<std::string>().substr(0, 10), app[0].substr(0, 10));
  EXPECT_NE(file("app.json.log").find("同步失败 ✅"), std::string::npos) << "written unescaped";
}

TEST_F(LoggingFacilityTest, AuditRecordsGoOnlyToAuditLog) {
  logs.audit().info("审计 ✅");
  logs.audit().debug("below INFO");
  auto audit = split_lines(file("audit.log"));
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_TRUE(is_file_timestamp(audit[0].substr(0, 23)));
  EXPECT_EQ(audit[0].substr(23), " | INFO | AUDIT | 审计 ✅");
  // One joined string stays empty only if all four other targets received nothing.
  EXPECT_EQ(console.str() + file("app.log") + file("error.log") + file("app.json.log"), "");
  EXPECT_EQ(&logs.audit(), &logs.get_logger("audit"));
}

TEST_F(LoggingFacilityTest, LoggersByName) {
  // Comparing addresses shows that a name stands for one shared object. The level set on "quiet"
  // further down depends on that, as every call there looks the logger up again.
  EXPECT_EQ(&logs.get_logger(""), &logs.root());
  EXPECT_EQ(&logs.get_logger("root"), &logs.root());
  EXPECT_EQ(&logs.get_logger("a"), &logs.get_logger("a"));
  logs.root().info("from root");
  EXPECT_NE(file("app.log").find(" | root | "), std::string::npos);

  logs.get_logger("quiet").set_level(Level::kWarning);
  logs.get_logger("quiet").info("dropped");
  logs.get_logger("quiet").warning("kept");
  EXPECT_EQ(count("dropped")["app.log"], 0);
  EXPECT_EQ(count("kept")["app.log"], 1);
}

TEST_F(LoggingFacilityTest, ExceptionAndExtraData) {
  try {
    throw std::runtime_error("connection refused");
  } catch (...) {
    // Called inside the handler without passing the exception, so the logger has to pick up the
    // one currently being handled.
    logs.get_logger("ssh").exception("执行失败");
  }
  logs.get_logger("ssh").log(Level::kInfo, "统计", {.extra = nlohmann::ordered_json{{"node_id", 7}}});

  auto app = split_lines(file("app.log"));
  // The failed record takes three lines: its message, the traceback heading and the exception's
  // type with its text. The info record adds the fourth, and error.log below has three because it
  // leaves that one out.
  ASSERT_EQ(app.size(), 4u);
  EXPECT_TRUE(app[0].ends_with(" | 执行失败"));
  EXPECT_TRUE(app[1].starts_with("Traceback (logged at logging_facility_test.cpp:")) << app[1];
  EXPECT_EQ(app[2], "std::runtime_error: connection refused");
  EXPECT_TRUE(app[3].ends_with(" | 统计"));
  EXPECT_EQ(split_lines(file("error.log")).size(), 3u);

  auto json = split_lines(file("app.json.log"));
  // In the JSON file a record stays on one line even with an exception, which becomes a nested
  // object there, so every line can be parsed separately.
  ASSERT_EQ(json.size(), 2u);
  auto e = nlohmann::ordered_json::parse(json[0]);
  EXPECT_EQ(e["exception"]["type"], "std::runtime_error");
  EXPECT_EQ(e["exception"]["message"], "connection refused");
  EXPECT_EQ(e["exception"]["traceback"].size(), 2u);
  EXPECT_FALSE(e.contains("extra"));
  EXPECT_EQ(nlohmann::ordered_json::parse(json[1])["extra"], nlohmann::ordered_json({{"node_id", 7}}));
}

TEST(LoggingFacility, ADirectoryThatCannotBeCreatedFailsStartUp) {
  TempDir tmp;
  test::write_file(tmp.path() / "file", "x");
  std::ostringstream console;
  // The parent of the requested directory is a regular file, so creation fails whatever rights the
  // user has.
  EXPECT_THROW(LogFacility(tmp.path() / "file" / "logs", console), StartupError);
}

// log_operation, with the facility's loggers in place of the process-wide ones.
struct LogOperationTest : LoggingFacilityTest {
  template <class F>
  auto wrap(std::string label, F op) {
    // Passes this fixture's loggers explicitly, so the records land in the temporary files that
    // the tests read.
    return log_operation(logs.get_logger("deploy_service"), logs.audit(), std::move(label), std::move(op));
  }
  template <class T>
  T run(awaitable<T> a) {
    // Drives one coroutine to its end on a loop of its own. loop.run() must come before f.get():
    // nothing else runs the loop, so get() would wait forever. An exception from the coroutine is
    // stored in the future and thrown again by get().
    asio::io_context loop;
    auto f = asio::co_spawn(loop, std::move(a), asio::use_future);
    loop.run();
    return f.get();
  }
};

TEST_F(LogOperationTest, PlainOperation) {
  auto add = wrap("加法", [](int a, int b) { return a + b; });
  EXPECT_EQ(add(2, 3), 5);
  auto fail = wrap("部署", [](const std::string& why) -> std::string { throw std::invalid_argument(why); });
  try {
    fail("端口被占用");
    ADD_FAILURE() << "the error propagates";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "端口被占用");
  }

  auto app = split_lines(file("app.log"));
  // Success leaves only its start line here. The failure adds its start line, the error record and
  // two traceback lines: 1 + 4 = 5.
  ASSERT_EQ(app.size(), 5u);
  EXPECT_NE(app[0].find(" | DEBUG    | deploy_service | "), std::string::npos);
  EXPECT_TRUE(app[0].ends_with(" | 开始执行: 加法"));
  EXPECT_TRUE(app[1].ends_with(" | 开始执行: 部署"));
  EXPECT_NE(app[2].find(" | ERROR    | deploy_service | "), std::string::npos);
  EXPECT_TRUE(app[2].ends_with(" | 执行失败: 部署 - 端口被占用"));
  EXPECT_EQ(app[4], "std::invalid_argument: 端口被占用");
  auto audit = split_lines(file("audit.log"));
  ASSERT_EQ(audit.size(), 2u);
  // Unlike app.log, the audit layout does not pad the level. Success is recorded as INFO and
  // failure as ERROR.
  EXPECT_EQ(audit[0].substr(23), " | INFO | AUDIT | ✅ 加法 - 成功");
  EXPECT_EQ(audit[1].substr(23), " | ERROR | AUDIT | ❌ 部署 - 失败: 端口被占用");
  EXPECT_EQ(count("AUDIT")["app.log"], 0) << "audit lines stay in audit.log";
}

TEST_F(LogOperationTest, AwaitableOperation) {
  // The string is taken by value because the body starts only when the awaitable is run, after the
  // call itself has returned; a reference could outlive its argument.
  auto fetch = wrap("读取流量", [](std::string node) -> awaitable<std::string> { co_return node + ": 1024"; });
  auto reset = wrap("重置流量", [](bool ok) -> awaitable<void> {
    // This throws while the coroutine runs, not when reset() is called, so the wrapper can record
    // the failure only by awaiting the operation.
    if (!ok) throw std::runtime_error("SSH连接失败");
    co_return;
  });
  EXPECT_EQ(run(fetch("n1")), "n1: 1024");
  run(reset(true));
  EXPECT_THROW(run(reset(false)), std::runtime_error);

  auto audit = split_lines(file("audit.log"));
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_TRUE(audit[0].ends_with("✅ 读取流量 - 成功"));
  EXPECT_TRUE(audit[1].ends_with("✅ 重置流量 - 成功"));
  EXPECT_TRUE(audit[2].ends_with("❌ 重置流量 - 失败: SSH连接失败"));
  // Both reset runs log a start, the successful one and the failing one, but only the latter
  // reaches error.log.
  EXPECT_EQ(count("开始执行: 重置流量")["app.log"], 2);
  EXPECT_EQ(count("执行失败: 重置流量 - SSH连接失败")["error.log"], 1);
}

}  // namespace
}  // namespace velmora::logging
