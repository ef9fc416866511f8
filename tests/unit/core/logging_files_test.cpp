// The read side of the log directory: tails with level filters, text
// rules, listing, clearing and the plain-name rule.
#include <chrono>
#include <random>

#include <gtest/gtest.h>

#include "core/datetime.hpp"
#include "core/logging/log_files.hpp"
#include "core/logging/log_text.hpp"
#include "core/logging/tail_reader.hpp"
#include "support/temp_dir.hpp"

namespace velmora::logging {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using test::TempDir;
using test::write_file;

// last_write_time() takes a file_clock time, whose epoch need not be that of system_clock, so the
// value is converted with from_sys() before it is stored.
void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(t));
}

// Reading the whole file at once and splitting it: what the tail must agree with.
Lines whole_file_lines(const std::string& bytes) {
  Lines out;
  std::string cur;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\r' || c == '\n') {
      out.push_back(cur);
      cur.clear();
      // A '\r' followed by '\n' ends one line, so the '\n' is skipped. A lone '\r' ends a line
      // too: "a\r\r\n" gives "a" at the first '\r', then an empty line for the second '\r'
      // together with its '\n'.
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  // Text after the last terminator counts as a line, but a terminator at the very end opens no
  // further one: "a\n" and "a" both give one line, and "\n" gives one empty line.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// previous() hands out the last line first and returns false once the start of the file is
// reached, so the collected lines are reversed to compare with whole_file_lines(). The block size
// is passed in so that tests can force awkward read boundaries.
Lines tail_lines(const fs::path& p, std::size_t block) {
  Lines out;
  TailReader reader(p.string(), block);
  for (std::string line; reader.previous(line);) out.push_back(line);
  std::reverse(out.begin(), out.end());
  return out;
}

// The three lines after the ERROR record carry no level field, so a level filter drops them while
// an unfiltered read keeps them. One of them is nothing but white space and the last record ends
// in two spaces, which shows that lines are stripped but not dropped when they become empty.
constexpr const char* kAppLog =
    "2024-01-31 10:00:00,000 | INFO     | app | f:1 | started\n"
    "2024-01-31 10:00:01,000 | WARNING  | app | f:2 | disk low\n"
    "2024-01-31 10:00:02,000 | ERROR    | app | f:3 | failed\n"
    "Traceback (logged at x.cpp:3 in f):\n"
    "std::runtime_error: boom\n"
    "  \t \n"
    "2024-01-31 10:00:03,000 | INFO     | app | f:4 | done  \n";

TEST(LoggingFiles, ReadTakesTheLastLinesAfterTheLevelFilter) {
  TempDir dir;
  write_file(dir.path() / "app.log", kAppLog);
  write_file(dir.path() / "app.json.log", R"({"level": "INFO", "message": "x"})" "\n");
  LogDirectory logs(dir.path());
  const std::string info1 = "2024-01-31 10:00:00,000 | INFO     | app | f:1 | started";
  const std::string warning = "2024-01-31 10:00:01,000 | WARNING  | app | f:2 | disk low";
  const std::string error = "2024-01-31 10:00:02,000 | ERROR    | app | f:3 | failed";
  const std::string info2 = "2024-01-31 10:00:03,000 | INFO     | app | f:4 | done";
  // An absent level and an empty one both mean no filter. The traceback lines prove it for "":
  // they contain no "| " and would vanish if the empty level were searched for like the others. A
  // missing file and a refused name both give an empty result instead of an error.
  const struct {
    const char* file;
    std::size_t lines;
    std::optional<std::string_view> level;
    Lines want;
  } cases[] = {
      {"app.log", 200, {}, {info1, warning, error, "Traceback (logged at x.cpp:3 in f):", "std::runtime_error: boom", "", info2}},
      {"app.log", 2, {}, {"", info2}},
      {"app.log", 200, "WARN", {warning}},  // a substring test
      {"app.log", 200, "info", {}},         // case-sensitive
      {"app.log", 200, "ERROR", {error}},
      {"app.log", 1, "INFO", {info2}},
      {"app.log", 200, "", {info1, warning, error, "Traceback (logged at x.cpp:3 in f):", "std::runtime_error: boom", "", info2}},
      {"app.json.log", 200, "INFO", {}},  // JSON lines have no "| "
      {"missing.log", 200, {}, {}},
      {"../app.log", 200, {}, {}},
  };
  // value_or("-") prints a dash for an absent level, which tells that case apart from the empty
  // string in a failure message.
  for (const auto& c : cases) {
    EXPECT_EQ(logs.read(c.file, c.lines, c.level), c.want) << c.file << " " << c.lines << " " << c.level.value_or("-");
  }
}

TEST(LoggingFiles, ReadOfFewerLinesThanAskedGivesThemAll) {
  TempDir dir;
  std::string text;
  for (int i = 1; i <= 150; ++i) text += "line " + std::to_string(i) + "\n";
  write_file(dir.path() / "app.log", text);
  Lines got = LogDirectory(dir.path()).read("app.log", 200);
  // This has to be an ASSERT, because front() and back() on an empty vector are undefined.
  ASSERT_EQ(got.size(), 150u);
  EXPECT_EQ(got.front(), "line 1");
  EXPECT_EQ(got.back(), "line 150");
}

TEST(LoggingFiles, TextRules) {
  TempDir dir;
  // The literal "ab\xff" "c" is split in two because c is a hex digit and would otherwise be read
  // as part of the escape. In the same case \xe2\x82 is the start of a three-byte character cut
  // short by the newline; both bytes go, but the newline still ends the line.
  const std::pair<std::string, Lines> cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\r\nb\rc\n\nd", {"a", "b", "c", "", "d"}},
      {"a\r\r\n", {"a", ""}},
      {"ab\xff" "c\xe2\x82\n", {"abc"}},                           // undecodable bytes dropped
      {"\xc3\xa9t\xc3\xa9 \xed\xa0\x80\xc0\xaf!\n", {"\xc3\xa9t\xc3\xa9 !"}},  // surrogates and overlongs too
      {"\xe3\x80\x80x\xc2\xa0 \t\x1c\n", {"x"}},                  // Unicode white space stripped
      {"\xe2\x80\x8bx\n", {"\xe2\x80\x8bx"}},                     // a zero-width space is not white space
  };
  for (const auto& [bytes, want] : cases) {
    write_file(dir.path() / "t.log", bytes);
    EXPECT_EQ(LogDirectory(dir.path()).read("t.log", 10), want) << testing::PrintToString(bytes);
  }
}

TEST(LoggingFiles, TheTailAgreesWithReadingTheWholeFile) {
  TempDir dir;
  const fs::path p = dir.path() / "t.log";
  // The seed is fixed and the output of mt19937 is laid down by the standard, so a failing round
  // comes back on the next run.
  std::mt19937 rng(20240131);
  // "\r" and "\n" are also separate pieces, so a pair can arise by chance next to the ready-made
  // "\r\n". The reader returns raw bytes: \xff and trailing spaces must survive here, although
  // LogDirectory::read() removes them.
  const std::string alphabet[] = {"a", "b", "\r", "\n", "\r\n", " ", "\xff", "\xc3\xa9", "| INFO"};
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    // The count runs from 0 to 59, so the empty file is among the inputs.
    const int pieces = static_cast<int>(rng() % 60);
    for (int i = 0; i < pieces; ++i) bytes += alphabet[rng() % std::size(alphabet)];
    write_file(p, bytes);
    const Lines whole = whole_file_lines(bytes);
    // With a block of 1 each "\r\n" and each two-byte character is split between two reads; 2, 3
    // and 7 move the boundaries about. The pieces are at most 6 bytes long, so a file has at most
    // 354 bytes, and the larger ones need several reads even at 64.
    for (std::size_t block : {1u, 2u, 3u, 7u, 64u}) {
      ASSERT_EQ(tail_lines(p, block), whole) << testing::PrintToString(bytes) << " block " << block;
    }
  }
}

TEST(LoggingFiles, LongLinesAndLargeFiles) {
  TempDir dir;
  const std::string long_line(300 * 1024, 'x');  // longer than a read block
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "2024-01-31 10:00:00,000 | INFO     | app | f:1 | line " + std::to_string(i) + "\n";
  // The long line ends in "\r\n" and the final one has no terminator, so the tail meets both kinds
  // of ending before it reaches the ordinary lines.
  text += long_line + "\r\n" + "last";
  write_file(dir.path() / "big.log", text);
  LogDirectory logs(dir.path());
  EXPECT_EQ(logs.read("big.log", 3), (Lines{"2024-01-31 10:00:00,000 | INFO     | app | f:1 | line 19999", long_line, "last"}));
  // The limit counts matching lines. The two lines at the end hold no "| INFO" and use up none of
  // the 5000, so the result runs from 15000 to 19999; cutting to 5000 lines before filtering would
  // leave 4998.
  Lines five = logs.read("big.log", 5000, "INFO");
  ASSERT_EQ(five.size(), 5000u);
  EXPECT_TRUE(five.front().ends_with("line 15000"));
  EXPECT_TRUE(five.back().ends_with("line 19999"));
}

TEST(LoggingFiles, ListShowsOnlyDotLogFilesByName) {
  TempDir dir;
  for (const char* name : {"b.log", "a.log", "app.log.1", "notes.txt", "日志.log"}) write_file(dir.path() / name, "1234");
  // A directory and a symbolic link both end in ".log", so a test of the name alone would let them
  // into the list.
  fs::create_directory(dir.path() / "sub.log");
  fs::create_symlink("/etc/hostname", dir.path() / "link.log");
  const DateTime when = DateTime::from_fields({2024, 1, 31, 10, 0, 0, 0});
  set_mtime(dir.path() / "a.log", std::chrono::system_clock::from_time_t(when.to_unix_local()));
  auto files = LogDirectory(dir.path()).list();
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.name);
  // Directory iteration has no defined order, so the list must be sorted. The Chinese name comes
  // last because its UTF-8 bytes are all above the ASCII range.
  EXPECT_EQ(names, (std::vector<std::string>{"a.log", "b.log", "日志.log"}));
  EXPECT_EQ(files[0].path, (dir.path() / "a.log").string());
  EXPECT_EQ(files[0].size, 4u);
  EXPECT_EQ(files[0].size_human, "4.0 B");
  EXPECT_EQ(files[0].modified, "2024-01-31T10:00:00");
  // b.log keeps the time at which it was written, which the test can't know, so just the form of
  // the text is checked.
  EXPECT_TRUE(DateTime::parse_iso(files[1].modified));
}

TEST(LoggingFiles, ClearDeletesOldLogFilesOnly) {
  TempDir dir;
  const auto now = std::chrono::system_clock::now();
  const auto days = [&](int n) { return now - std::chrono::hours(24 * n); };
  // The ages 31 and 29 lie a full day on either side of the limit, so the time the test takes
  // can't tip them. "x.logs" and the dated name go while "notes.txt" stays at 100 days: ".log" may
  // stand anywhere in the name.
  const std::pair<const char*, int> files[] = {
      {"app.log.1", 31}, {"error.log.2024-01-31", 40}, {"app.log.2", 29}, {"app.log", 1}, {"notes.txt", 100}, {"x.logs", 100},
  };
  for (const auto& [name, age] : files) {
    write_file(dir.path() / name, "x");
    set_mtime(dir.path() / name, days(age));
  }
  fs::create_directory(dir.path() / "old.log.d");
  // The directory is old enough and its name matches, so it survives because it is not a regular
  // file.
  set_mtime(dir.path() / "old.log.d", days(100));
  EXPECT_EQ(LogDirectory(dir.path()).clear_older_than(30), 3);
  for (const char* gone : {"app.log.1", "error.log.2024-01-31", "x.logs"}) EXPECT_FALSE(fs::exists(dir.path() / gone)) << gone;
  for (const char* kept : {"app.log.2", "app.log", "notes.txt", "old.log.d"}) EXPECT_TRUE(fs::exists(dir.path() / kept)) << kept;
  EXPECT_EQ(LogDirectory(dir.path() / "missing").clear_older_than(30), 0);
}

TEST(LoggingFiles, PlainNames) {
  TempDir dir;
  const fs::path d = dir.path();
  // The target lies beside the log directory and really exists, so leak.log is refused for where
  // it leads and not for being a dangling link.
  write_file(d.parent_path() / (d.filename().string() + "-secret.txt"), "secret");
  write_file(d / "app.log", "x");
  fs::create_symlink(d.parent_path() / (d.filename().string() + "-secret.txt"), d / "leak.log");
  fs::create_symlink(d / "app.log", d / "alias.log");
  // A name need not exist to be accepted, as missing.log shows. ".." is refused even inside a name
  // such as "a..b". The case with the zero byte passes its length of 3, since the string would
  // otherwise end at "x" and be a valid name.
  const std::pair<std::string, bool> cases[] = {
      {"app.log", true},
      {"app.log.1", true},
      {"missing.log", true},
      {"alias.log", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../secret.txt", false},
      {"a..b", false},
      {"a/b", false},
      {"/etc/passwd", false},
      {"a\\b", false},
      {std::string("x\0y", 3), false},
      {"leak.log", false},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
  };
  for (const auto& [name, ok] : cases) {
    auto p = plain_log_file(d, name);
    EXPECT_EQ(p.has_value(), ok) << testing::PrintToString(name);
    if (p) {
      // The path comes back as directory plus name with links unresolved: alias.log gives d /
      // "alias.log", not the path of app.log.
      EXPECT_EQ(*p, d / name);
    }
  }
}

TEST(LoggingFiles, CaseInsensitiveMatching) {
  EXPECT_EQ(to_lower("SSH Ошибка ÉTÉ 节点"), "ssh ошибка été 节点");
  const struct {
    const char* text;
    const char* keyword;
    bool hit;
  } cases[] = {
      {"SSH connect", "ssh", true}, {"xSsHx", "SSH", true}, {"ss h", "ssh", false},
      {"Ошибка SSH", "ошибка", true}, {"节点 ÉTÉ", "été", true}, {"anything", "", true},
  };
  // The keyword is lowered by the caller before the call, while the text is passed as it is. An
  // empty keyword matches any text.
  for (const auto& c : cases) EXPECT_EQ(contains_ignoring_case(c.text, to_lower(c.keyword)), c.hit) << c.text << " / " << c.keyword;
}

}  // namespace
}  // namespace velmora::logging
