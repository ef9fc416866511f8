#pragma once
// Names of the time zone database (Area/Location, "UTC", "Etc/GMT-8"), as
// `timedatectl list-timezones` lists them.
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// True for a well-formed name (letters, digits, "_", "+", "-" in parts
// separated by "/", no part starting with "-" or "."), which, where this
// machine has the database (/usr/share/zoneinfo), is one of its zones.
bool is_time_zone_name(std::string_view name);

// This process's own zone, as the C library resolves local time: the name
// from TZ (":Area/City" or a path into the database), else the target of
// /etc/localtime, else /etc/timezone; "UTC" when none of them is set.
// Nothing when TZ holds a rule string ("CST-8") rather than a name.
std::optional<std::string> local_time_zone();

// Minutes east of UTC of this process's local time at this moment.
int local_utc_offset_minutes();

}  // namespace velmora
