#pragma once
// Every remote operation's outcome and every change the operator makes goes
// into the event trail, and into the log files at the matching level (a
// failure to error.log). Neither ever fails the work it reports.
#include <cstdint>
#include <string>

#include "storage/database.hpp"
#include "storage/event_trail.hpp"

namespace velmora::operations {

void log_event(Database& db, db::TrailEvent event);

// An event of the panel's own work on object `id` of `type` (no caller).
db::TrailEvent own_event(std::string type, std::int64_t id, std::string name, std::string action, bool ok,
                         std::string reason);

// How many events the trail keeps (the oldest go once an hour).
constexpr std::int64_t kEventsKept = 200000;

}  // namespace velmora::operations
