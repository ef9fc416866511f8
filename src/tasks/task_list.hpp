#pragma once
// The panel's tasks: every long operation is one from its start. Kept in
// memory for a day (and the newest kKeptTasks whatever their age); the
// newest kKeptTasks are also stored, so that they outlive a restart. Lives
// on the event loop.
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/async.hpp"
#include "storage/database.hpp"
#include "tasks/task.hpp"

namespace velmora::tasks {

class TaskList {
 public:
  static constexpr std::size_t kKeptTasks = 200;
  static constexpr std::chrono::hours kKeptFor{24};

  TaskList(asio::io_context& loop, Database& db, std::ostream& console) : loop_(loop), db_(db), console_(console) {}

  // Reads the stored tasks without their lines (read when asked for: see
  // with_lines); those stored as running were cut short by the panel's
  // stop, and are marked so. Once, at start.
  void load();
  // `task` with its lines, read from its record if they were not yet.
  const std::shared_ptr<Task>& with_lines(const std::shared_ptr<Task>& task);

  // A new running task of `kind`. Its id is `wanted` when that is a free id
  // of 8 to 64 letters, digits, '-' or '_' (the page chooses one to follow
  // the task while its request is still open), else a new one.
  std::shared_ptr<Task> start(std::string_view kind, std::optional<std::string_view> wanted = std::nullopt);

  std::shared_ptr<Task> find(std::string_view id) const;
  // Task `id`, waiting up to `at_most` for it to start: a page may ask for
  // a task's events just before the request that starts it arrives.
  awaitable<std::shared_ptr<Task>> find_soon(std::string id, std::chrono::steady_clock::duration at_most);

  // Newest first; only running ones when `running_only`.
  std::vector<std::shared_ptr<Task>> recent(std::size_t limit, bool running_only) const;
  std::size_t running_count() const;

  static bool acceptable_id(std::string_view id);

 private:
  void store(const Task& task);
  void forget_old();

  asio::io_context& loop_;
  Database& db_;
  std::ostream& console_;
  std::deque<std::shared_ptr<Task>> order_;  // oldest first
  std::map<std::string, std::shared_ptr<Task>, std::less<>> by_id_;
  std::list<asio::steady_timer*> appearing_;  // find_soon() waiting for a start
};

}  // namespace velmora::tasks
