// /api/logs over real HTTP, on the process-wide log directory (emptied
// before each test).
#include <chrono>

#include <gtest/gtest.h>

#include "core/logging/manager.hpp"
#include "support/test_app.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using OJson = nlohmann::ordered_json;
using test::HttpResult;
using test::TestApp;

// Fills the log directory with files of known content and checks what the list, content, download,
// search, clear and statistics routes answer. The fixture starts an app, logs in, and only then
// clears the directory, so startup and login lines do not disturb sizes and counts. Tests write
// files through its helpers and send requests carrying its token. The names here are the files
// that survive clearing, in the sorted order the listing is expected to return.
const char* const kLiveFiles[] = {"app.json.log", "app.log", "audit.log", "error.log"};

// gtest builds a new fixture for each test, so the app, the token and the clearing are repeated
// every time.
struct LogsApi : ::testing::Test {
  TestApp app;
  // Needs app to be running, so it must stay declared after it. The value is passed as a complete
  // header line.
  std::string auth = app.login();
  fs::path dir = logging::get_log_manager().log_dir();

  LogsApi() {
    // The live files stay (their handlers hold them open), emptied; everything else goes.
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      // A leftover link is removed as a link, and its target is untouched. Emptying rather than
      // deleting keeps the listing at exactly four files of size 0.
      if (std::find(std::begin(kLiveFiles), std::end(kLiveFiles), name) != std::end(kLiveFiles)) fs::resize_file(e.path(), 0);
      else fs::remove_all(e.path());
    }
  }

  void write(const std::string& name, const std::string& content) const { test::write_file(dir / name, content); }
  // Call it after write, since writing the file again would reset its modification time to now.
  void age(const std::string& name, int days) const {
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
  }
  HttpResult get(const std::string& path) const { return app.get(path, {auth}); }
  HttpResult del(const std::string& path) const { return test::http_request("DELETE", app.url(path), {}, {auth}); }
};

// Pads the level to eight characters, so INFO gets four extra spaces before the separator; a
// longer level is kept whole. The date is fixed, which lets expected timestamps be written as
// literals.
std::string log_line(const char* time, const char* level, const std::string& message) {
  std::string padded = level;
  padded.resize(std::max<std::size_t>(8, padded.size()), ' ');
  return std::string("2024-01-31 ") + time + ",000 | " + padded + " | app | f:1 | " + message;
}

// Takes ordered_json because the plain json type sorts keys, which would hide a change in the
// order of the response fields.
std::vector<std::string> keys_of(const OJson& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(LogsApi, EveryRouteNeedsTheToken) {
  for (const char* path : {"/api/logs/files", "/api/logs/content/app.log", "/api/logs/download/app.log",
                           "/api/logs/search?keyword=x", "/api/logs/stats"}) {
    // Calls app directly, because the fixture's own get would add the token.
    EXPECT_EQ(app.get(path).status, 401) << path;
  }
  EXPECT_EQ(test::http_request("DELETE", app.url("/api/logs/clear")).status, 401);
}

TEST_F(LogsApi, ListOnAFreshInstallation) {
  // Gives the listing a backup it has to leave out, and the last check a file to read by name.
  write("app.log.1", "rotated\n");
  auto r = get("/api/logs/files");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(keys_of(OJson::parse(r.body)), (std::vector<std::string>{"files", "log_dir"}));
  json body = r.json();
  EXPECT_EQ(body["log_dir"], dir.string());
  ASSERT_EQ(body["files"].size(), 4u) << "rotated backups are not listed";
  // Comparing by index pins the order of the listing as well as its contents.
  for (std::size_t i = 0; i < 4; ++i) {
    const json& f = body["files"][i];
    EXPECT_EQ(f["name"], kLiveFiles[i]);
    EXPECT_EQ(f["path"], (dir / kLiveFiles[i]).string());
    EXPECT_EQ(f["size"], 0);
    EXPECT_EQ(f["size_human"], "0.0 B");
    // The time differs from run to run, so it only has to parse as ISO.
    EXPECT_TRUE(DateTime::parse_iso(f["modified"].get<std::string>())) << f["modified"];
  }
  EXPECT_EQ(keys_of(OJson::parse(r.body)["files"][0]), (std::vector<std::string>{"name", "path", "size", "size_human", "modified"}));
  // Backups are still readable by name.
  EXPECT_EQ(get("/api/logs/content/app.log.1").json()["lines"], json({"rotated"}));
}

TEST_F(LogsApi, ContentIsTheTailAfterTheLevelFilter) {
  std::string text;
  for (int i = 1; i <= 12; ++i) {
    // Levels repeat as INFO, WARNING, ERROR, so events 3, 6, 9 and 12 are errors and event 8 is a
    // warning.
    const char* level = i % 3 == 0 ? "ERROR" : (i % 3 == 1 ? "INFO" : "WARNING");
    text += log_line("10:00:00", level, "event " + std::to_string(i)) + "\n";
  }
  write("app.log", text);

  auto r = get("/api/logs/content/app.log?lines=5");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(keys_of(OJson::parse(r.body)), (std::vector<std::string>{"filename", "lines", "total_lines", "level_filter"}));
  json body = r.json();
  EXPECT_EQ(body["filename"], "app.log");
  // Counts the lines returned, not the 12 in the file; the tail of five is events 8 to 12.
  EXPECT_EQ(body["total_lines"], 5);
  EXPECT_EQ(body["lines"][0], log_line("10:00:00", "WARNING", "event 8"));
  EXPECT_EQ(body["lines"][4], log_line("10:00:00", "ERROR", "event 12"));
  EXPECT_TRUE(body["level_filter"].is_null());

  // All four errors come back, so filtering precedes the cut. Cutting to events 8 to 12 first
  // would leave just 9 and 12.
  body = get("/api/logs/content/app.log?lines=5&level=ERROR").json();
  EXPECT_EQ(body["total_lines"], 4);
  EXPECT_EQ(body["lines"][0], log_line("10:00:00", "ERROR", "event 3"));
  EXPECT_EQ(body["level_filter"], "ERROR");

  EXPECT_EQ(get("/api/logs/content/app.log").json()["total_lines"], 12) << "200 lines by default";
  // A missing file reads as an empty one here, unlike the download route, which answers 404.
  EXPECT_EQ(get("/api/logs/content/missing.log").body,
            R"({"filename":"missing.log","lines":[],"total_lines":0,"level_filter":null})");
  // Two values are numbers outside the range and one is no number; all three are reported against
  // the same query parameter.
  for (const char* bad : {"lines=0", "lines=5001", "lines=abc"}) {
    auto invalid = get(std::string("/api/logs/content/app.log?") + bad);
    EXPECT_EQ(invalid.status, 422) << bad;
    EXPECT_EQ(invalid.json()["detail"][0]["loc"], json({"query", "lines"})) << bad;
  }
}

TEST_F(LogsApi, NamesOutsideTheDirectoryAreRefused) {
  // Sits beside the log directory, one level up, so both the relative names and the link have a
  // real file to reach.
  const fs::path secret = dir.parent_path() / "secret.txt";
  test::write_file(secret, "TOP-SECRET");
  fs::create_symlink(secret, dir / "leak.log");
  // Separators are percent-encoded so that they arrive inside one name instead of splitting the
  // URL path. The list also has an encoded NUL, a link with an ordinary name, and 300 characters,
  // beyond the 255 bytes common file systems allow.
  const std::string names[] = {
      "..%2Fsecret.txt", "..%2F..%2Fetc%2Fpasswd", "%2E%2E", "a%2Fb", "a%5Cb", "..%5Csecret.txt", "%2Fetc%2Fpasswd",
      "x%00y",           "leak.log",               std::string(300, 'a'),
  };
  for (const std::string& name : names) {
    for (const std::string& path : {"/api/logs/content/" + name, "/api/logs/download/" + name,
                                    "/api/logs/search?keyword=SECRET&filename=" + name}) {
      auto r = get(path);
      EXPECT_EQ(r.status, 400) << path;
      // One identical body for all names means the reply does not tell whether a target exists.
      EXPECT_EQ(r.body, R"({"detail":"非法文件名"})") << path;
    }
  }
  EXPECT_EQ(test::read_file(secret), "TOP-SECRET");
  // With no filename given, the search chooses its files itself, so the link is tried without
  // being named.
  EXPECT_EQ(get("/api/logs/search?keyword=SECRET").json()["total_results"], 0) << "links do not lead out";
}

TEST_F(LogsApi, DownloadIsTheFileAsAnAttachment) {
  // The byte 0xff is not valid UTF-8; getting it back unchanged shows that the file is sent raw
  // and not decoded on the way.
  const std::string bytes = log_line("10:00:00", "INFO", "节点 \xff raw") + "\n";
  write("app.log", bytes);
  write("日志.log", "x\n");
  auto r = get("/api/logs/download/app.log");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, bytes);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"app.log\"");
  // A name outside ASCII uses the extended filename* form with percent-encoded UTF-8, while a
  // plain one is simply quoted.
  EXPECT_EQ(get("/api/logs/download/%E6%97%A5%E5%BF%97.log").header("content-disposition"),
            "attachment; filename*=utf-8''%E6%97%A5%E5%BF%97.log");

  auto missing = get("/api/logs/download/missing.log");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"日志文件不存在"})");
}

TEST_F(LogsApi, SearchAcrossFiles) {
  write("app.log", log_line("10:00:01", "INFO", "SSH connected") + "\n" + log_line("10:00:02", "INFO", "other") + "\n" +
                       log_line("10:00:03", "WARNING", "slow sSh") + "\n");
  write("audit.log", "2024-01-31 10:00:04,000 | INFO | AUDIT | ✅ ssh 执行 - 成功\n"
                     "2024-01-31 10:00:05,000 | ERROR | AUDIT | ❌ ssh 执行 - 失败: refused\n");
  // The second line has no separators, as in a stack trace. It is still found, with level UNKNOWN
  // and the whole line as its timestamp.
  write("error.log", log_line("10:00:05", "ERROR", "执行失败: ssh 执行 - refused") + "\nstd::runtime_error: SSH refused\n");
  // Contains the keyword but is absent from the general results; it is searched when named
  // explicitly.
  write("app.json.log", R"({"message": "ssh"})" "\n");

  auto r = get("/api/logs/search?keyword=ssh");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(keys_of(OJson::parse(r.body)), (std::vector<std::string>{"keyword", "total_results", "results"}));
  json body = r.json();
  EXPECT_EQ(body["keyword"], "ssh");
  // Hits are expected file by file in name order, then by line within a file.
  const struct {
    const char* file;
    int line_number;
    const char* level;
    const char* timestamp;
  } want[] = {
      {"app.log", 1, "INFO", "2024-01-31 10:00:01,000"},
      {"app.log", 3, "WARNING", "2024-01-31 10:00:03,000"},
      {"audit.log", 1, "INFO", "2024-01-31 10:00:04,000"},
      {"audit.log", 2, "ERROR", "2024-01-31 10:00:05,000"},
      {"error.log", 1, "ERROR", "2024-01-31 10:00:05,000"},
      {"error.log", 2, "UNKNOWN", "std::runtime_error: SSH refused"},
  };
  ASSERT_EQ(body["total_results"], std::size(want));
  ASSERT_EQ(body["results"].size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const json& hit = body["results"][i];
    EXPECT_EQ(hit["file"], want[i].file) << i;
    EXPECT_EQ(hit["line_number"], want[i].line_number) << i;
    EXPECT_EQ(hit["level"], want[i].level) << i;
    EXPECT_EQ(hit["timestamp"], want[i].timestamp) << i;
  }
  EXPECT_EQ(body["results"][5]["content"], "std::runtime_error: SSH refused");
  EXPECT_EQ(keys_of(OJson::parse(r.body)["results"][0]),
            (std::vector<std::string>{"file", "line_number", "content", "level", "timestamp"}));

  // With level=ERROR, error.log yields one hit instead of two, because its UNKNOWN line is
  // filtered out.
  const struct {
    std::string query;
    std::vector<std::string> files;  // of the hits, in order
  } cases[] = {
      {"keyword=SSH&limit=1", {"app.log"}},
      {"keyword=ssh&filename=error.log", {"error.log", "error.log"}},
      {"keyword=ssh&filename=app.json.log", {"app.json.log"}},
      {"keyword=ssh&level=ERROR", {"audit.log", "error.log"}},
      {"keyword=ssh&filename=missing.log", {}},
      {"keyword=nothing-like-this", {}},
  };
  for (const auto& c : cases) {
    json b = get("/api/logs/search?" + c.query).json();
    std::vector<std::string> files;
    for (const auto& hit : b["results"]) files.push_back(hit["file"]);
    EXPECT_EQ(files, c.files) << c.query;
    EXPECT_EQ(b["total_results"], c.files.size()) << c.query;
  }
  EXPECT_EQ(get("/api/logs/search?keyword=ssh&level=ERROR").json()["results"][0]["line_number"], 1)
      << "numbered among the filtered lines";
}

TEST_F(LogsApi, SearchStopsAtTheLimitInsideAFile) {
  std::string text;
  // More matches than the default limit of 100, so the search has to stop partway through this
  // file and does not reach error.log.
  for (int i = 0; i < 150; ++i) text += log_line("10:00:00", "INFO", "ssh " + std::to_string(i)) + "\n";
  write("app.log", text);
  write("error.log", log_line("10:00:00", "ERROR", "ssh failed") + "\n");
  json body = get("/api/logs/search?keyword=ssh").json();
  EXPECT_EQ(body["total_results"], 100);
  EXPECT_EQ(body["results"][99]["line_number"], 100);
  EXPECT_EQ(body["results"][99]["file"], "app.log");
  // A limit above the number of matches returns them all: 150 here plus one in error.log.
  EXPECT_EQ(get("/api/logs/search?keyword=ssh&limit=500").json()["total_results"], 151);
  for (const char* bad : {"", "keyword=", "keyword=x&limit=0", "keyword=x&limit=501"}) {
    EXPECT_EQ(get(std::string("/api/logs/search?") + bad).status, 422) << bad;
  }
}

TEST_F(LogsApi, ClearDeletesOldFilesAndLaterLinesAreKept) {
  for (const char* bad : {"?days=0", "?days=366", "?days=x"}) EXPECT_EQ(del(std::string("/api/logs/clear") + bad).status, 422) << bad;

  write("app.log.1", "old\n");
  // Ages of 31 and 29 days lie on either side of the default 30, so two files go and one stays.
  age("app.log.1", 31);
  write("error.log.2023-12-01", "old\n");
  age("error.log.2023-12-01", 60);
  write("app.log.2", "recent\n");
  age("app.log.2", 29);
  auto r = del("/api/logs/clear");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"message":"已清理 2 个旧日志文件","retained_days":30})");
  EXPECT_FALSE(fs::exists(dir / "app.log.1"));
  EXPECT_TRUE(fs::exists(dir / "app.log.2"));

  // A live file untouched for long is deleted too; its handler starts a fresh one.
  fs::remove(dir / "app.log.2");
  write("app.log", "stale\n");
  age("app.log", 10);
  EXPECT_EQ(del("/api/logs/clear?days=7").body, R"({"message":"已清理 1 个旧日志文件","retained_days":7})");
  EXPECT_TRUE(fs::exists(dir / "app.log"));
  // Logging through the normal path shows that later lines reach the new file on disk, not the
  // deleted one.
  logging::get_logger("clear_test").info("after clearing");
  EXPECT_NE(test::read_file(dir / "app.log").find("after clearing"), std::string::npos);
  EXPECT_EQ(test::read_file(dir / "app.log").find("stale"), std::string::npos);
}

TEST_F(LogsApi, Statistics) {
  auto r = get("/api/logs/stats");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(keys_of(OJson::parse(r.body)), (std::vector<std::string>{"total_files", "total_size", "total_size_human", "log_dir",
                                                       "recent_errors", "recent_warnings", "files"}));
  json body = r.json();
  // Checked before anything is written, so the zero counts come from the four emptied live files.
  EXPECT_EQ(body["recent_errors"], 0);
  EXPECT_EQ(body["recent_warnings"], 0);
  EXPECT_EQ(body["total_files"], 4);
  EXPECT_EQ(body["total_size_human"], "0.0 B");

  std::string app_log;
  for (int i = 0; i < 3; ++i) app_log += log_line("10:00:00", "WARNING", "w") + "\n";
  // An INFO line whose message imitates a level column; the warning count must stay at 3, so the
  // level field decides and not the text.
  app_log += log_line("10:00:00", "INFO", "text mentions WARNING | WARNINGS") + "\n";
  write("app.log", app_log);
  // A real warning, but in audit.log, which does not feed the warning count.
  write("audit.log", "2024-01-31 10:00:00,000 | WARNING | AUDIT | not counted\n");
  write("error.log", log_line("10:00:00", "ERROR", "e") + "\nTraceback:\nstd::runtime_error: e\n");
  body = get("/api/logs/stats").json();
  EXPECT_EQ(body["recent_errors"], 3) << "stack-trace lines count too";
  EXPECT_EQ(body["recent_warnings"], 3);
  std::int64_t total = 0;
  for (const auto& f : body["files"]) total += f["size"].get<std::int64_t>();
  // Sums the reported sizes instead of using a literal, so the total must agree with the list in
  // the same reply.
  EXPECT_EQ(body["total_size"], total);
  EXPECT_EQ(body["log_dir"], dir.string());
  // Sizes and modification times are compared too, so this holds only while neither request writes
  // to a log file.
  EXPECT_EQ(body["files"], get("/api/logs/files").json()["files"]);
}

}  // namespace
}  // namespace velmora
