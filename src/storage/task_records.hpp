#pragma once
// The panel's own record of its last tasks, so that they outlive a
// restart: one row per task holding its record (tasks/task.hpp) as JSON.
#include <cstddef>
#include <string>
#include <vector>

#include "storage/database.hpp"

namespace velmora::db {

// Inside Database::write: stores or replaces the record of task `id`, then
// keeps only the `keep` newest tasks.
void save_task_record(Database& db, const std::string& id, const std::string& started_at, const std::string& record,
                      std::size_t keep);

// The newest `limit` records, newest first.
std::vector<std::string> recent_task_records(Database& db, std::size_t limit);

}  // namespace velmora::db
