#include "core/time_zones.hpp"

#include <filesystem>
#include <string>
#include <system_error>

namespace velmora {
namespace {

constexpr const char* kZoneInfo = "/usr/share/zoneinfo";

bool well_formed(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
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

}  // namespace

bool is_time_zone_name(std::string_view name) {
  if (!well_formed(name)) return false;
  std::error_code ec;
  if (!std::filesystem::is_directory(kZoneInfo, ec)) return true;
  return std::filesystem::is_regular_file(std::filesystem::path(kZoneInfo) / std::string(name), ec);
}

}  // namespace velmora
