/*
 * Finds the name and the offset of the process's time zone and checks zone names. A name is first
 * tested for its form alone, then, in is_time_zone_name, against the files of the zone database.
 * local_time_zone asks TZ, then the /etc/localtime link, then /etc/timezone; the first two, once
 * present, settle the answer even if that is no name.
 */
#include "core/time_zones.hpp"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace velmora {
namespace {

constexpr const char* kZoneInfo = "/usr/share/zoneinfo";

bool well_formed(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // True at the start and after each "/", so that "Asia//Tokyo", "/Asia" and the trailing slash of
  // "Asia/" are all refused.
  bool part_start = true;
  for (const char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (c == '/') {
      if (part_start) return false;  // an empty part, or a leading "/"
      part_start = true;
      continue;
    }
    if (part_start && !letter && !digit && c != '_') return false;
    if (!letter && !digit && c != '_' && c != '+' && c != '-') return false;
    part_start = false;
  }
  return !part_start;
}

// The zone named by a path into the database ("/usr/share/zoneinfo/Asia/Tokyo").
std::optional<std::string> zone_of_path(const std::string& path) {
  const std::string_view marker = "zoneinfo/";
  // Searching for the last marker also suits relative links:
  // "../usr/share/zoneinfo/posix/Asia/Tokyo" gives "Asia/Tokyo". Only the form of the name is
  // checked here, not that the zone exists.
  const auto at = path.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string name = path.substr(at + marker.size());
  if (name.starts_with("posix/")) name.erase(0, 6);
  if (!well_formed(name)) return std::nullopt;
  return name;
}

}  // namespace

std::optional<std::string> local_time_zone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string value = tz;
    if (value.starts_with(':')) value.erase(0, 1);
    if (value.empty()) return "UTC";
    if (value.starts_with('/')) return zone_of_path(value);
    if (is_time_zone_name(value)) return value;
    return std::nullopt;
  }
  std::error_code ec;
  if (std::filesystem::is_symlink("/etc/localtime", ec)) {
    const auto target = std::filesystem::read_symlink("/etc/localtime", ec);
    if (!ec) return zone_of_path(target.string());
  }
  // Reached when /etc/localtime is no link, such as a plain copy of a zone file, which does not
  // tell its own name.
  std::ifstream named("/etc/timezone");
  std::string line;
  if (named && std::getline(named, line) && well_formed(line)) return line;
  if (!std::filesystem::exists("/etc/localtime", ec)) return "UTC";
  return std::nullopt;
}

int local_utc_offset_minutes() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_gmtoff is in seconds and includes daylight saving time: 19800 gives 330, -12600 gives -210.
  return static_cast<int>(tm.tm_gmtoff / 60);
}

bool is_time_zone_name(std::string_view name) {
  if (!well_formed(name)) return false;
  std::error_code ec;
  // Without a database the form alone decides.
  if (!std::filesystem::is_directory(kZoneInfo, ec)) return true;
  // A regular file is required because "Asia" is well formed but names a directory; links to zone
  // files are followed.
  return std::filesystem::is_regular_file(std::filesystem::path(kZoneInfo) / std::string(name), ec);
}

}  // namespace velmora
