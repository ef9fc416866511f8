/*
 * Lists, reads and deletes the files of a log directory. Names given by a caller pass through
 * plain_log_file before read opens anything, while list and clear_older_than walk the directory
 * and skip links. Files may vanish during that walk because the handlers rotate them, so errors on
 * single entries skip the entry instead of ending the work. A directory that cannot be opened
 * counts as empty.
 */
#include "core/logging/log_files.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "core/datetime.hpp"
#include "core/logging/log_text.hpp"
#include "core/logging/tail_reader.hpp"

namespace velmora::logging {
namespace fs = std::filesystem;

namespace {

// Longest file name the usual file systems accept, in bytes.
constexpr std::size_t kMaxNameBytes = 255;

// The conversion to local time takes whole seconds, so the microseconds are split off and added
// back. Rounding down keeps that rest non-negative: -1 µs becomes second -1 plus 999'999 µs.
DateTime local_modification_time(const fs::file_time_type& t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::file_clock::to_sys(t).time_since_epoch())
                .count();
  std::int64_t seconds = us >= 0 ? us / 1'000'000 : -((-us + 999'999) / 1'000'000);
  return DateTime::from_micros(DateTime::from_unix_local(seconds).micros() + (us - seconds * 1'000'000));
}

// Looks at the entry without following links, so a link to a regular file does not count; neither
// does an entry whose status cannot be read.
bool is_regular_file_itself(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::regular;
}

}  // namespace

std::string format_size(std::uint64_t bytes) {
  double size = static_cast<double>(bytes);
  char buf[64];
  // 1536 bytes fail the test for B, become 1.5 and print as "1.5 KB". Whatever is left after GB is
  // given in TB, however large.
  for (const char* unit : {"B", "KB", "MB", "GB"}) {
    if (size < 1024) {
      std::snprintf(buf, sizeof buf, "%.1f %s", size, unit);
      return buf;
    }
    size /= 1024;
  }
  std::snprintf(buf, sizeof buf, "%.1f TB", size);
  return buf;
}

std::optional<fs::path> plain_log_file(const fs::path& dir, std::string_view name) {
  if (name.empty() || name == "." || name.size() > kMaxNameBytes) return std::nullopt;
  // The length of 3 is spelled out because the set ends in a NUL, which a plain literal would
  // lose. Any ".." is refused, even inside a name such as "a..log".
  if (name.find("..") != std::string_view::npos || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return std::nullopt;
  const fs::path relative(name);
  if (relative.has_root_path() || relative.filename() != relative) return std::nullopt;
  fs::path path = dir / relative;
  std::error_code ec;
  // A link may point anywhere: what it resolves to must be directly inside as well.
  if (fs::is_symlink(path, ec)) {
    fs::path target = fs::weakly_canonical(path, ec);
    if (ec) return std::nullopt;
    // The directory is resolved as well, since it may itself be reached through a link and would
    // then never equal the target's parent.
    fs::path base = fs::weakly_canonical(dir, ec);
    if (ec || target.parent_path() != base) return std::nullopt;
  }
  return path;
}

std::vector<LogFileEntry> LogDirectory::list() const {
  std::vector<LogFileEntry> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    std::string name = entry.path().filename().string();
    // Rotated files such as app.log.1 do not end in ".log" and are left out here, though
    // clear_older_than does consider them.
    if (!name.ends_with(".log") || !is_regular_file_itself(entry)) continue;
    std::error_code e2;
    auto size = entry.file_size(e2);
    if (e2) continue;  // deleted meanwhile
    auto modified = entry.last_write_time(e2);
    if (e2) continue;
    out.push_back({name, entry.path().string(), size, format_size(size), local_modification_time(modified).to_iso()});
  }
  std::sort(out.begin(), out.end(), [](const LogFileEntry& a, const LogFileEntry& b) { return a.name < b.name; });
  return out;
}

std::vector<std::string> LogDirectory::read(std::string_view filename, std::size_t lines,
                                            std::optional<std::string_view> level) const {
  std::vector<std::string> out;
  if (level && level->empty()) level.reset();  // an empty level filters nothing
  auto path = plain_log_file(dir_, filename);
  std::error_code ec;
  if (!path || !fs::is_regular_file(*path, ec)) return out;
  // "ERROR" gives "| ERROR", which matches both padded and unpadded level columns. It is a plain,
  // case-sensitive search, so the same text inside a message matches too.
  const std::string marker = level ? "| " + std::string(*level) : std::string();
  TailReader reader(path->string());
  std::string raw;
  while (out.size() < lines && reader.previous(raw)) {
    std::string text = drop_undecodable(raw);
    if (level && text.find(marker) == std::string::npos) continue;
    out.emplace_back(strip_space(text));
  }
  // Lines were collected from the newest backwards; this restores file order.
  std::reverse(out.begin(), out.end());
  return out;
}

int LogDirectory::clear_older_than(int days) const {
  const DateTime cutoff = DateTime::now().plus_days(-days);
  int deleted = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    if (entry.path().filename().string().find(".log") == std::string::npos || !is_regular_file_itself(entry)) continue;
    std::error_code e2;
    auto modified = entry.last_write_time(e2);
    // Both sides are local times. With 7 days, a file modified exactly at the cutoff stays.
    if (e2 || !(local_modification_time(modified) < cutoff)) continue;
    if (fs::remove(entry.path(), e2)) ++deleted;
  }
  return deleted;
}

}  // namespace velmora::logging
