/*
 * Appends log lines to a file and moves full or outdated files aside as backups. The base class's
 * handle calls emit under the handler's lock; emit asks live_size, which reopens a replaced file,
 * rotates if the size or the day demands it, then writes. Rotation closes the live file before
 * renaming it, so an error midway can leave it closed; emit reports that error and opens the file
 * again before writing.
 */
#include "core/logging/file_handlers.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace velmora::logging {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;

// Rounds down for negative values too, where plain division would round towards zero: -1 gives
// -((1 + 86'399'999'999) / 86'400'000'000) = -1, not day 0.
std::int64_t local_day(const DateTime& t) {
  std::int64_t us = t.micros();
  return us >= 0 ? us / kMicrosPerDay : -((-us + kMicrosPerDay - 1) / kMicrosPerDay);
}

std::string day_text(std::int64_t day) {
  DateTimeFields f = DateTime::from_micros(day * kMicrosPerDay).fields();
  return fmt::format("{:04}-{:02}-{:02}", f.year, f.month, f.day);
}

// On an error the file counts as modified now, so the daily handler does not rotate it at once.
DateTime modification_time(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return DateTime::now();
  auto sys = std::chrono::file_clock::to_sys(t);
  return DateTime::from_unix_local(std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count());
}

// <live>.<suffix>, built by appending: g++ 12 at -O2 wrongly reports
// "." + std::string as overlapping copies.
fs::path backup_path(const fs::path& live, const std::string& suffix) {
  fs::path out = live;
  out += ".";
  out += suffix;
  return out;
}

// Checks the form, not the calendar: "2024-05-01" and "2024-99-99" pass, while "1" and
// "2024-05-01.gz" fail on their length.
bool is_day_suffix(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != 4 && i != 7 && (s[i] < '0' || s[i] > '9')) return false;
  return true;
}

}  // namespace

FileHandler::FileHandler(fs::path path, Level min_level, std::unique_ptr<Formatter> formatter)
    : Handler(min_level, std::move(formatter)), file_(std::move(path)) {
  file_.open();
}

// Takes the lock itself, so it must not be called from emit, which already runs under this
// non-recursive mutex.
void FileHandler::reopen_if_replaced() {
  std::lock_guard lock(mutex_);
  try {
    live_size();
  } catch (const std::exception& e) {
    report_failure(e.what());
  }
}

std::uint64_t FileHandler::live_size() {
  if (auto size = file_.size_if_current()) return *size;
  file_.open();
  return file_.size_if_current().value_or(0);
}

SizeRotatingFileHandler::SizeRotatingFileHandler(fs::path path, std::uint64_t max_bytes, int backup_count,
                                                 Level min_level, std::unique_ptr<Formatter> formatter)
    : FileHandler(std::move(path), min_level, std::move(formatter)),
      max_bytes_(max_bytes),
      backup_count_(backup_count) {}

void SizeRotatingFileHandler::emit(const std::string& line, const LogRecord&) {
  std::uint64_t size = live_size();
  // With a limit of 100 and 60 bytes in the file, a line of 40 bytes rotates first and one of 39
  // does not. A limit of 0 turns rotation off.
  if (max_bytes_ > 0 && size > 0 && size + line.size() >= max_bytes_) {
    try {
      rotate();
    } catch (const std::exception& e) {
      // The line still goes to whichever file can be opened.
      report_failure(e.what());
    }
    if (!file_.is_open()) file_.open();
  }
  file_.write(line);
}

void SizeRotatingFileHandler::rotate() {
  const fs::path& live = file_.path();
  file_.close();
  std::error_code ec;
  if (backup_count_ > 0) {
    fs::remove(backup_path(live, std::to_string(backup_count_)), ec);
    // Goes from the highest number down so that each target name is free: with a count of 3, .3 is
    // deleted, .2 becomes .3, then .1 becomes .2. Gaps in the numbering are skipped.
    for (int k = backup_count_ - 1; k >= 1; --k) {
      fs::path from = backup_path(live, std::to_string(k));
      if (fs::exists(from, ec)) fs::rename(from, backup_path(live, std::to_string(k + 1)));
    }
    fs::rename(live, backup_path(live, "1"));
  } else {
    fs::remove(live, ec);
  }
  file_.open();
}

DailyRotatingFileHandler::DailyRotatingFileHandler(fs::path path, int backup_count, Level min_level,
                                                   std::unique_ptr<Formatter> formatter)
    : FileHandler(std::move(path), min_level, std::move(formatter)),
      backup_count_(backup_count),
      day_(local_day(modification_time(file_.path()))) {}

void DailyRotatingFileHandler::emit(const std::string& line, const LogRecord& record) {
  std::uint64_t size = live_size();
  std::int64_t today = local_day(record.created);
  if (today > day_ && size > 0) {
    try {
      rotate(day_);
      remove_old_backups();
    } catch (const std::exception& e) {
      report_failure(e.what());
    }
    if (!file_.is_open()) file_.open();
  }
  file_.write(line);
  // A record created before midnight may arrive after a newer one. If day_ went back with it, the
  // next line would rotate today's file under yesterday's date.
  day_ = std::max(day_, today);
}

void DailyRotatingFileHandler::rotate(std::int64_t day) {
  const fs::path& live = file_.path();
  fs::path backup = backup_path(live, day_text(day));
  file_.close();
  if (fs::exists(backup)) {
    // A backup of that day already exists (the clock went back): add to it
    // rather than replace it.
    {
      std::ifstream in(live, std::ios::binary);
      std::ofstream out(backup, std::ios::binary | std::ios::app);
      // The live file must not be empty here, which emit ensures: inserting nothing would set the
      // fail bit and look like a write error.
      out << in.rdbuf();
      if (!out) throw std::runtime_error("cannot append to " + backup.string());
    }
    fs::remove(live);
  } else {
    fs::rename(live, backup);
  }
  file_.open();
}

void DailyRotatingFileHandler::remove_old_backups() {
  const fs::path& live = file_.path();
  const std::string prefix = live.filename().string() + ".";
  std::vector<fs::path> backups;
  std::error_code ec;
  const fs::path dir = live.has_parent_path() ? live.parent_path() : fs::path(".");
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && is_day_suffix(std::string_view(name).substr(prefix.size())))
      backups.push_back(entry.path());
  }
  if (backups.size() <= static_cast<std::size_t>(backup_count_)) return;
  // Zero-padded dates sort by name as they do by time, oldest first: with a count of 30 and 32
  // backups, indexes 0 and 1 are deleted.
  std::sort(backups.begin(), backups.end());
  for (std::size_t i = 0; i + backup_count_ < backups.size(); ++i) fs::remove(backups[i], ec);
}

}  // namespace velmora::logging
