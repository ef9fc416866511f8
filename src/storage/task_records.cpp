/*
 * Keeps task records in panel_tasks, ordered by start time and then by rowid. Saving trims by the
 * same order that listing reads, so the rows removed are those that would be listed last.
 */
#include "storage/task_records.hpp"

#include "storage/repository.hpp"

namespace velmora::db {

void save_task_record(Database& db, const std::string& id, const std::string& started_at, const std::string& record,
                      std::size_t keep) {
  // Replacing deletes the old row and inserts a new one, so the rowid that breaks ties between
  // equal start times can change with each save.
  execute(db, "INSERT OR REPLACE INTO panel_tasks (id, started_at, record) VALUES (?, ?, ?)", id, started_at, record);
  execute(db,
          "DELETE FROM panel_tasks WHERE id NOT IN "
          "(SELECT id FROM panel_tasks ORDER BY started_at DESC, rowid DESC LIMIT ?)",
          static_cast<std::int64_t>(keep));
}

void for_each_recent_task_record(Database& db, std::size_t limit, const std::function<void(const std::string&)>& fn) {
  SQLite::Statement q(db.connection(), "SELECT record FROM panel_tasks ORDER BY started_at DESC, rowid DESC LIMIT ?");
  q.bind(1, static_cast<std::int64_t>(limit));
  while (q.executeStep()) fn(q.getColumn(0).getString());
}

std::optional<std::string> task_record(Database& db, const std::string& id) {
  SQLite::Statement q(db.connection(), "SELECT record FROM panel_tasks WHERE id = ?");
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return q.getColumn(0).getString();
}

}  // namespace velmora::db
