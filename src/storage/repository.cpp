/*
 * Logs a stored value that could not be read, at most once per table and column while the process
 * runs.
 */
#include "storage/repository.hpp"

#include <mutex>
#include <set>
#include <string>

#include "core/logging/manager.hpp"

namespace velmora::db {

void warn_unreadable(std::string_view table, std::string_view column, std::int64_t row_id) {
  static std::mutex mutex;
  static std::set<std::string> told;
  const std::string key = std::string(table) + "." + std::string(column);
  {
    std::lock_guard lock(mutex);
    // insert().second is false for a key already told, such as "nodes.status"; the lock is
    // released before the logging.
    if (!told.insert(key).second) return;
  }
  logging::get_logger("database").warning("数据表 " + std::string(table) + " 第 " + std::to_string(row_id) +
                                          " 行的 " + std::string(column) +
                                          " 列的值无法读取，按空值显示（同一列以后不再提示）");
}

}  // namespace velmora::db
