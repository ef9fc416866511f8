/*
 * Turns an event into one log line, writes it at a level that depends on its outcome, then stores
 * the event in the database. The log comes first, so the line exists even when storing fails.
 */
#include "operations/event_log.hpp"

#include "core/logging/manager.hpp"

namespace velmora::operations {

namespace {

logging::Logger& events_log() { return logging::get_logger("events"); }

// A failed stop of node 7 named a, with reason r, gives "stop node #7 a: 失败: r"; a success has ",
// " before the reason.
std::string line_of(const db::TrailEvent& e) {
  std::string line = e.action + " " + e.object_type;
  if (e.object_id) line += " #" + std::to_string(*e.object_id);
  if (!e.object_name.empty()) line += " " + e.object_name;
  line += e.ok ? ": 成功" : ": 失败";
  if (!e.reason.empty()) line += (e.ok ? ", " : ": ") + e.reason;
  if (!e.address.empty()) line += " (来自 " + e.address + ")";
  return line;
}

}  // namespace

db::TrailEvent own_event(std::string type, std::int64_t id, std::string name, std::string action, bool ok,
                         std::string reason) {
  db::TrailEvent e;
  e.object_type = std::move(type);
  e.object_id = id;
  e.object_name = std::move(name);
  e.action = std::move(action);
  e.ok = ok;
  e.reason = std::move(reason);
  return e;
}

void log_event(Database& db, db::TrailEvent event) {
  // Built first, since the event is moved from below.
  const std::string line = line_of(event);
  if (event.ok) {
    events_log().info(line);
  } else if (event.action == "login") {
    events_log().warning(line);
  } else {
    events_log().error(line);
  }
  try {
    db::record_event(db, std::move(event));
  } catch (const std::exception& e) {
    events_log().warning(std::string("写入事件记录失败: ") + e.what());
  }
}

}  // namespace velmora::operations
