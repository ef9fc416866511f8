#pragma once
// The panel's own record of its last tasks, so that they outlive a
// restart: one row per task holding its record (tasks/task.hpp) as JSON.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/database.hpp"

namespace velmora::db {

// Inside Database::write: stores or replaces the record of task `id`, then
// keeps only the `keep` newest tasks.
void save_task_record(Database& db, const std::string& id, const std::string& started_at, const std::string& record,
                      std::size_t keep);

// The newest `limit` records, newest first, one at a time: only one is in
// memory at once.
void for_each_recent_task_record(Database& db, std::size_t limit, const std::function<void(const std::string&)>& fn);

// The record of task `id`, if stored.
std::optional<std::string> task_record(Database& db, const std::string& id);

}  // namespace velmora::db
