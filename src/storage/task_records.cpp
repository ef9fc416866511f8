#include "storage/task_records.hpp"

#include "storage/repository.hpp"

namespace velmora::db {

void save_task_record(Database& db, const std::string& id, const std::string& started_at, const std::string& record,
                      std::size_t keep) {
  execute(db, "INSERT OR REPLACE INTO panel_tasks (id, started_at, record) VALUES (?, ?, ?)", id, started_at, record);
  execute(db,
          "DELETE FROM panel_tasks WHERE id NOT IN "
          "(SELECT id FROM panel_tasks ORDER BY started_at DESC, rowid DESC LIMIT ?)",
          static_cast<std::int64_t>(keep));
}

std::vector<std::string> recent_task_records(Database& db, std::size_t limit) {
  SQLite::Statement q(db.connection(), "SELECT record FROM panel_tasks ORDER BY started_at DESC, rowid DESC LIMIT ?");
  q.bind(1, static_cast<std::int64_t>(limit));
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

}  // namespace velmora::db
