#pragma once
// The event trail: what was done to which object, by the operator or by the
// panel itself, whether it worked and why not. A table of the panel's own
// (the old operation_logs table has no outcome, and its enumerations cover
// neither subscribers nor the remote operations).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/datetime.hpp"
#include "storage/database.hpp"

namespace velmora::db {

struct TrailEvent {
  std::int64_t id = 0;
  DateTime at;
  std::string object_type;  // customer, server, socks5, domain, node, subscriber, fleet, system
  std::optional<std::int64_t> object_id;
  std::string object_name;
  std::string action;  // create, update, delete, deploy, restart, stop, init, login, auto-stop...
  bool ok = true;
  std::string reason;   // why it failed, or what it did
  std::string address;  // the caller's, for what the operator did
};

// Adds `event` (its id and time are set here).
void record_event(Database& db, TrailEvent event);

struct TrailQuery {
  std::optional<std::string> object_type;
  std::optional<std::int64_t> object_id;
  std::optional<bool> ok;
  std::optional<std::string> action;
  std::int64_t page = 1;
  std::int64_t page_size = 50;
};

struct TrailPage {
  std::vector<TrailEvent> items;  // newest first
  std::int64_t total = 0;
};

TrailPage list_events(Database& db, const TrailQuery& query);

// The newest failure of each of `ids` (objects of `object_type`) that has one.
std::map<std::int64_t, TrailEvent> last_failures(Database& db, const std::string& object_type,
                                                 const std::vector<std::int64_t>& ids);

// Keeps the newest `keep` events.
void prune_events(Database& db, std::int64_t keep);

}  // namespace velmora::db
