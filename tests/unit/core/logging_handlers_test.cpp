// File handlers: size and daily rotation, live files deleted from under
// them, failed writes, and lines from many threads.
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/logging/file_handlers.hpp"
#include "core/logging/logger.hpp"
#include "support/temp_dir.hpp"

namespace velmora::logging {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Lines of exactly the message, so that sizes are easy to follow.
class MessageOnly final : public Formatter {
 public:
  // The handler adds the newline, so a message of 24 characters takes 25 bytes in the file.
  std::string format(const LogRecord& r) const override { return r.message; }
};

// The record carries the time given here, so the daily tests can move from day to day without
// waiting for the clock.
LogRecord at(const DateTime& when, std::string message, Level level = Level::kError) {
  LogRecord r;
  r.created = when;
  r.level = level;
  r.message = std::move(message);
  return r;
}

LogRecord now(std::string message, Level level = Level::kInfo) { return at(DateTime::now(), std::move(message), level); }

DateTime day(int d, int hour = 10) { return DateTime::from_fields({2024, 1, d, hour, 0, 0, 0}); }

// The date is taken as local time, like the record times it is compared with, so a file set to the
// 10th belongs to the 10th in any time zone.
void set_mtime(const fs::path& p, const DateTime& local) {
  auto sys = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(local.to_unix_local()));
  fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

// The day is padded to two digits to match the names the handler gives its backups.
std::string fmt_day(int d) { return std::string("error.log.2024-01-") + (d < 10 ? "0" : "") + std::to_string(d); }

// "L01.....\n": 25 bytes.
std::string line_no(int i) {
  std::string s = "L" + std::string(i < 10 ? "0" : "") + std::to_string(i);
  // Dots fill the text up to 24 characters: "L01" gets 21 of them.
  return s + std::string(24 - s.size(), '.');
}

std::string lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += line_no(i) + "\n";
  return out;
}

TEST(LoggingHandlers, SizeRotationKeepsTheNewestBackupsUnderDotOne) {
  TempDir dir;
  const fs::path log = dir.path() / "app.log";
  // 100 bytes: a fourth 25-byte line would reach the limit exactly, so each file holds three.
  SizeRotatingFileHandler h(log, 100, 3, Level::kDebug, std::make_unique<MessageOnly>());
  EXPECT_TRUE(fs::exists(log)) << "opened at once";
  for (int i = 1; i <= 13; ++i) h.handle(now(line_no(i)));
  EXPECT_EQ(read_file(log), lines(13, 13));
  EXPECT_EQ(read_file(dir.path() / "app.log.1"), lines(10, 12));
  EXPECT_EQ(read_file(dir.path() / "app.log.2"), lines(7, 9));
  EXPECT_EQ(read_file(dir.path() / "app.log.3"), lines(4, 6));
  EXPECT_FALSE(fs::exists(dir.path() / "app.log.4")) << "the oldest backup is deleted";
}

TEST(LoggingHandlers, SizeRotationLeavesAnEmptyFileAlone) {
  TempDir dir;
  const fs::path log = dir.path() / "app.log";
  SizeRotatingFileHandler h(log, 100, 2, Level::kDebug, std::make_unique<MessageOnly>());
  const std::string big(150, 'x');
  // With its newline the line takes 151 bytes, more than the limit of 100. Rotating an empty file
  // would gain no room and leave an empty backup, so the line is written where it is. The next
  // line then finds 151 bytes and rotates.
  h.handle(now(big));
  EXPECT_EQ(read_file(log), big + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "app.log.1"));
  h.handle(now("next"));
  EXPECT_EQ(read_file(log), "next\n");
  EXPECT_EQ(read_file(dir.path() / "app.log.1"), big + "\n");
}

TEST(LoggingHandlers, MinimumLevelAndFilter) {
  TempDir dir;
  // A size limit of 0 switches rotation off.
  SizeRotatingFileHandler h(dir.path() / "x.log", 0, 0, Level::kWarning, std::make_unique<MessageOnly>());
  h.handle(now("info", Level::kInfo));
  h.handle(now("warning", Level::kWarning));
  // The filter works on top of the minimum level: a second warning still passes the level but is
  // now rejected, while the critical record passes both.
  h.set_filter(std::make_unique<ErrorOnlyFilter>());
  h.handle(now("warning again", Level::kWarning));
  h.handle(now("critical", Level::kCritical));
  EXPECT_EQ(read_file(dir.path() / "x.log"), "warning\ncritical\n");
}

TEST(LoggingHandlers, DailyRotationAtTheFirstLineOfALaterDay) {
  TempDir dir;
  const fs::path log = dir.path() / "error.log";
  write_file(log, "");
  // The handler takes the day of an existing file from its modification time, so this must come
  // before the handler is made. With today's date on the file, records from 2024 would not belong
  // to a later day and nothing would rotate.
  set_mtime(log, day(10));
  DailyRotatingFileHandler h(log, 30, Level::kError, std::make_unique<MessageOnly>());
  h.handle(at(day(10), "a"));
  h.handle(at(day(10, 23), "b"));
  // One second past midnight is enough: the calendar day counts, not 24 hours since the last
  // rotation.
  h.handle(at(DateTime::from_fields({2024, 1, 11, 0, 0, 1, 0}), "c"));
  EXPECT_EQ(read_file(dir.path() / "error.log.2024-01-10"), "a\nb\n");
  EXPECT_EQ(read_file(log), "c\n");
  // Nothing on the 12th: no backup for it; the 11th's lines are named after the 11th.
  h.handle(at(day(13), "d"));
  EXPECT_EQ(read_file(dir.path() / "error.log.2024-01-11"), "c\n");
  EXPECT_FALSE(fs::exists(dir.path() / "error.log.2024-01-12"));
  EXPECT_EQ(read_file(log), "d\n");
}

TEST(LoggingHandlers, DailyRotationOfAFileFromBeforeTheStart) {
  TempDir dir;
  const fs::path log = dir.path() / "error.log";
  // The process was not running at midnight: the file's own date decides.
  write_file(log, "old\n");
  set_mtime(log, day(30, 12));
  DailyRotatingFileHandler h(log, 30, Level::kError, std::make_unique<MessageOnly>());
  // The backup is named after the 30th, the day of the old content, and not after the 31st, when
  // the rotation happens.
  h.handle(at(day(31, 9), "new"));
  EXPECT_EQ(read_file(dir.path() / "error.log.2024-01-30"), "old\n");
  EXPECT_EQ(read_file(log), "new\n");

  // An empty file of an earlier day is not worth a backup.
  const fs::path quiet = dir.path() / "quiet.log";
  write_file(quiet, "");
  set_mtime(quiet, day(2));
  DailyRotatingFileHandler q(quiet, 30, Level::kError, std::make_unique<MessageOnly>());
  q.handle(at(day(31), "first"));
  EXPECT_FALSE(fs::exists(dir.path() / "quiet.log.2024-01-02"));
  EXPECT_EQ(read_file(quiet), "first\n");
}

TEST(LoggingHandlers, DailyRotationKeepsThirtyBackupsAndAddsToAnExistingOne) {
  TempDir dir;
  const fs::path log = dir.path() / "error.log";
  // With the backups of the 1st to the 30th in place, rotating the live file of the 31st makes 31,
  // one too many, so the oldest goes.
  for (int d = 1; d <= 30; ++d) write_file(dir.path() / fmt_day(d), "day\n");
  // These two names don't have the form of a dated backup, so they neither count towards the
  // thirty nor get deleted.
  write_file(dir.path() / "error.log.old", "kept\n");
  write_file(dir.path() / "error.log.2024-1-1", "kept\n");
  write_file(log, "31st\n");
  set_mtime(log, day(31));
  DailyRotatingFileHandler h(log, 30, Level::kError, std::make_unique<MessageOnly>());
  h.handle(at(DateTime::from_fields({2024, 2, 1, 8, 0, 0, 0}), "feb"));
  EXPECT_FALSE(fs::exists(dir.path() / "error.log.2024-01-01"));
  for (int d = 2; d <= 31; ++d) EXPECT_TRUE(fs::exists(dir.path() / fmt_day(d))) << d;
  EXPECT_TRUE(fs::exists(dir.path() / "error.log.old"));
  EXPECT_TRUE(fs::exists(dir.path() / "error.log.2024-1-1"));

  // A backup of that day already exists (the clock was set back meanwhile):
  // it grows instead of being replaced.
  h.handle(at(DateTime::from_fields({2024, 2, 1, 9, 0, 0, 0}), "feb again"));
  // The backup has to exist before the first record of the 2nd, because that record sets off the
  // rotation that must append to it.
  write_file(dir.path() / "error.log.2024-02-01", "earlier\n");
  h.handle(at(DateTime::from_fields({2024, 2, 2, 8, 0, 0, 0}), "second"));
  EXPECT_EQ(read_file(dir.path() / "error.log.2024-02-01"), "earlier\nfeb\nfeb again\n");
  EXPECT_EQ(read_file(log), "second\n");
}

TEST(LoggingHandlers, ALiveFileDeletedOrMovedIsStartedAfresh) {
  TempDir dir;
  const fs::path log = dir.path() / "app.log";
  SizeRotatingFileHandler h(log, 0, 0, Level::kDebug, std::make_unique<MessageOnly>());
  h.handle(now("a"));
  // On Linux a deleted file that is still open goes on accepting writes without an error. The
  // handler therefore has to notice that the path no longer leads to its open file, or "b" would
  // be lost silently.
  fs::remove(log);
  h.handle(now("b"));
  EXPECT_EQ(read_file(log), "b\n") << "the line after the deletion is not lost";

  // An open file follows a rename, so without the same check "c" would end up in moved.log.
  fs::rename(log, dir.path() / "moved.log");
  h.handle(now("c"));
  EXPECT_EQ(read_file(log), "c\n");
  EXPECT_EQ(read_file(dir.path() / "moved.log"), "b\n");

  fs::remove(log);
  // No record is written here, so the new file comes from this call alone.
  h.reopen_if_replaced();
  EXPECT_TRUE(fs::exists(log)) << "asked to, it starts the fresh file at once";
  fs::remove_all(dir.path());
  h.handle(now("d"));
  EXPECT_EQ(read_file(log), "d\n") << "even the directory comes back";
}

TEST(LoggingHandlers, AFailedWriteIsReportedNotThrown) {
  // /dev/full is a Linux device that can be opened but fails each write with "no space left",
  // which gives a write error without filling a disk.
  SizeRotatingFileHandler full("/dev/full", 0, 0, Level::kDebug, std::make_unique<MessageOnly>());
  // A stream without a buffer starts in the bad state, so whatever is written to it fails.
  std::ostream broken(nullptr);
  StreamHandler console(broken, Level::kDebug, std::make_unique<MessageOnly>());
  // Both handlers report on stderr, so the capture has to start before the first failing write.
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(full.handle(now("lost")));
  EXPECT_NO_THROW(console.handle(now("lost")));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[!] 日志写入失败 (/dev/full): write /dev/full"), std::string::npos) << err;
  EXPECT_NE(err.find("[!] 日志写入失败 (console)"), std::string::npos) << err;
  EXPECT_EQ(err.find("lost"), std::string::npos) << "the record's text is not repeated";
}

TEST(LoggingHandlers, LinesFromManyThreadsStayWhole) {
  TempDir dir;
  std::ostringstream console;
  Logger root("root", nullptr);
  root.set_level(Level::kDebug);
  // Small files and enough backups to keep everything: rotation happens under load too.
  root.add_handler(std::make_shared<SizeRotatingFileHandler>(dir.path() / "app.log", 4096, 200, Level::kDebug,
                                                             std::make_unique<MessageOnly>()));
  root.add_handler(std::make_shared<StreamHandler>(console, Level::kDebug, std::make_unique<MessageOnly>()));
  // That makes 3200 lines of at most 49 bytes, newline included. At least 83 fit in a file of 4096
  // bytes, so 39 files are enough, well within the 200 backups, and no line is lost to rotation.
  constexpr int kThreads = 8, kRecords = 400;
  const std::string payload(40, '=');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) root.info("T" + std::to_string(t) + " R" + std::to_string(i) + " " + payload);
    });
  }
  // Neither the files nor the string stream may be read before the last writer has finished.
  for (auto& th : threads) th.join();

  auto check = [&](const std::string& text, const char* what) {
    std::set<std::string> seen;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // The prefix and the payload at the end show that no line was torn or mixed with another.
      // The set then catches repeated lines, and its final size catches lost ones.
      ASSERT_TRUE(line.starts_with("T") && line.ends_with(" " + payload)) << what << ": " << line;
      ASSERT_TRUE(seen.insert(line).second) << what << " twice: " << line;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords)) << what;
  };
  std::string files;
  // The files come in no particular order, which does not matter because check() ignores the order
  // of lines. Each file ends in a newline, so joining them does not merge two lines.
  for (const auto& e : fs::directory_iterator(dir.path())) files += read_file(e.path());
  check(files, "files");
  check(console.str(), "console");
}

}  // namespace
}  // namespace velmora::logging
