#pragma once
// Names of the time zone database (Area/Location, "UTC", "Etc/GMT-8"), as
// `timedatectl list-timezones` lists them.
#include <string_view>

namespace velmora {

// True for a well-formed name (letters, digits, "_", "+", "-" in parts
// separated by "/", no part starting with "-" or "."), which, where this
// machine has the database (/usr/share/zoneinfo), is one of its zones.
bool is_time_zone_name(std::string_view name);

}  // namespace velmora
