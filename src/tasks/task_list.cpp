/*
 * Keeps tasks in two views that must change together: order_, oldest first, for listing and
 * ageing, and by_id_ for lookup. start() enters a task in both, lets forget_old() drop aged ones,
 * saves the record through store() and wakes the coroutines suspended in find_soon(). After a
 * restart load() refills both views from the database without output lines, which with_lines()
 * fetches later. Database errors in load(), with_lines() and store() are logged and go no further.
 */
#include "tasks/task_list.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>

#include "core/logging/manager.hpp"
#include "security/identifiers.hpp"
#include "storage/task_records.hpp"

namespace velmora::tasks {

namespace {

logging::Logger& task_log() { return logging::get_logger("tasks"); }

constexpr const char* kInterrupted = "面板重启，任务已中断";

}  // namespace

// load() applies the same test to stored records as start() does to a page's wish. A UUID, 36
// characters of hex digits and hyphens, passes.
bool TaskList::acceptable_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

namespace {

// A stored record as JSON, with at most the lines a task keeps (none without
// `with_lines`): the others are skipped as they are parsed, so that a record
// of any size costs little memory. Null when it is not a JSON object.
struct StoredRecord {
  nlohmann::ordered_json record;
  std::size_t left_out = 0;
};

StoredRecord parse_record(const std::string& text, bool with_lines) {
  using Event = nlohmann::ordered_json::parse_event_t;
  StoredRecord out;
  bool in_lines = false;
  std::size_t kept = 0, bytes = 0;
  auto keep = [&](int depth, Event event, nlohmann::ordered_json& parsed) {
    // Depth 1 is a key of the record itself, so a "lines" key nested deeper does not switch the
    // filter on, and the next top-level key switches it off.
    if (depth == 1 && event == Event::key) in_lines = parsed == "lines";
    if (!in_lines || depth != 2 || event != Event::object_end) return true;
    const auto text_of_line = parsed.find("text");
    const std::size_t size = text_of_line != parsed.end() && text_of_line->is_string()
                                 ? text_of_line->get_ref<const std::string&>().size()
                                 : 0;
    // A line's text counts for at most kMaxLineBytes here, however long it is in the record.
    if (!with_lines || kept >= Task::kMaxLines || bytes + std::min(size, Task::kMaxLineBytes) > Task::kMaxOutputBytes) {
      ++out.left_out;
      // Returning false makes the parser discard the line just completed, so it never joins the
      // array.
      return false;
    }
    ++kept;
    bytes += std::min(size, Task::kMaxLineBytes);
    return true;
  };
  // The last argument turns parse exceptions off: bad JSON yields a discarded value, which is not
  // an object and so becomes null below.
  out.record = nlohmann::ordered_json::parse(text, keep, false);
  if (!out.record.is_object()) out.record = nullptr;
  return out;
}

}  // namespace

void TaskList::load() {
  try {
    db::for_each_recent_task_record(db_, kKeptTasks, [&](const std::string& text) {
      StoredRecord stored = parse_record(text, false);
      if (stored.record.is_null()) return;
      auto task = Task::from_record(loop_, console_, stored.record, 0, false);
      // An id already listed is skipped, so order_ and by_id_ hold the same tasks.
      if (!acceptable_id(task->id()) || by_id_.count(task->id())) return;
      if (task->running()) {
        // Stored again below, lines and all.
        with_lines(task);
        // The lines have to be read before this: store() ignores a task without them, and the
        // record would go on saying that it runs. No store_with() callback is set on tasks read
        // here, hence the explicit store().
        task->interrupt(kInterrupted);
        store(*task);
      }
      // The front is the old end, so this relies on the records arriving newest first.
      order_.push_front(task);
      by_id_.emplace(task->id(), task);
    });
  } catch (const std::exception& e) {
    task_log().error(std::string("读取任务记录失败: ") + e.what());
  }
}

// Returns its own argument by reference, so the result must not outlive the pointer passed in.
// When the record is missing, unreadable or not an object, the task comes back as it was.
const std::shared_ptr<Task>& TaskList::with_lines(const std::shared_ptr<Task>& task) {
  if (task->lines_loaded()) return task;
  try {
    if (auto text = db::task_record(db_, task->id())) {
      StoredRecord stored = parse_record(*text, true);
      if (!stored.record.is_null()) task->load_lines(stored.record, stored.left_out);
    }
  } catch (const std::exception& e) {
    task_log().error(std::string("读取任务记录失败: ") + e.what());
  }
  return task;
}

std::shared_ptr<Task> TaskList::start(std::string_view kind, std::optional<std::string_view> wanted) {
  std::string id;
  if (wanted && acceptable_id(*wanted) && !by_id_.count(*wanted)) id = std::string(*wanted);
  while (id.empty() || by_id_.count(id)) id = security::generate_uuid();
  auto task = std::make_shared<Task>(loop_, id, std::string(kind), console_);
  // The callback holds a bare `this`: the list has to outlive any task that may still call it.
  task->store_with([this](const Task& t) { store(t); });
  order_.push_back(task);
  by_id_.emplace(id, task);
  forget_old();
  store(*task);
  // Whoever waited for this id to appear.
  for (asio::steady_timer* timer : appearing_) timer->cancel();
  return task;
}

std::shared_ptr<Task> TaskList::find(std::string_view id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

awaitable<std::shared_ptr<Task>> TaskList::find_soon(std::string id, std::chrono::steady_clock::duration at_most) {
  // Fixed once, so being woken by other tasks' starts does not lengthen the wait.
  const auto until = std::chrono::steady_clock::now() + at_most;
  while (true) {
    if (auto task = find(id)) co_return task;
    // An id that start() would refuse is not waited for.
    if (!acceptable_id(id) || std::chrono::steady_clock::now() >= until) co_return nullptr;
    asio::steady_timer timer(loop_, until);
    auto at = appearing_.insert(appearing_.end(), &timer);
    boost::system::error_code ec;
    // A cancelled wait ends with an error code instead of an exception, so the erase below is
    // reached and no pointer to the dead timer stays in the list.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    appearing_.erase(at);
  }
}

std::vector<std::shared_ptr<Task>> TaskList::recent(std::size_t limit, bool running_only) const {
  std::vector<std::shared_ptr<Task>> out;
  // The limit counts tasks taken, not tasks looked at: with `running_only` the walk goes on past
  // finished ones.
  for (auto it = order_.rbegin(); it != order_.rend() && out.size() < limit; ++it)
    if (!running_only || (*it)->running()) out.push_back(*it);
  return out;
}

std::size_t TaskList::running_count() const {
  return static_cast<std::size_t>(
      std::count_if(order_.begin(), order_.end(), [](const auto& task) { return task->running(); }));
}

void TaskList::store(const Task& task) {
  // The task list is a convenience: a busy or failing database never stops
  // the operation it follows.
  try {
    // A task read without its lines is stored already, as it was.
    if (!task.lines_loaded()) return;
    // Bytes that are not valid UTF-8 are replaced; by default dump() would throw on them and the
    // record would not be saved.
    const std::string record = task.record().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    db_.write([&] { db::save_task_record(db_, task.id(), task.started_at().to_db(), record, kKeptTasks); });
  } catch (const std::exception& e) {
    task_log().warning("保存任务记录失败 (" + task.kind() + "): " + e.what());
  }
}

void TaskList::forget_old() {
  const DateTime cutoff =
      DateTime::now().plus_seconds(-std::chrono::duration_cast<std::chrono::seconds>(kKeptFor).count());
  while (order_.size() > kKeptTasks) {
    const auto& oldest = order_.front();
    // Stops at the first task that must stay, even if later ones could go. With 201 tasks, a
    // finished oldest one started 25 hours ago is dropped, while one started 23 hours ago keeps
    // the list at 201.
    if (oldest->running() || !(oldest->started_at() < cutoff)) break;
    // Before pop_front(), which ends the life of the reference `oldest`.
    by_id_.erase(oldest->id());
    order_.pop_front();
  }
}

}  // namespace velmora::tasks
