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

bool TaskList::acceptable_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

void TaskList::load() {
  std::vector<std::string> records;
  try {
    records = db::recent_task_records(db_, kKeptTasks);
  } catch (const std::exception& e) {
    task_log().error(std::string("读取任务记录失败: ") + e.what());
    return;
  }
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const auto record = nlohmann::ordered_json::parse(*it, nullptr, false);
    if (!record.is_object()) continue;
    auto task = Task::from_record(loop_, console_, record);
    if (!acceptable_id(task->id()) || by_id_.count(task->id())) continue;
    if (task->running()) {
      task->interrupt(kInterrupted);
      store(*task);
    }
    order_.push_back(task);
    by_id_.emplace(task->id(), task);
  }
}

std::shared_ptr<Task> TaskList::start(std::string_view kind, std::optional<std::string_view> wanted) {
  std::string id;
  if (wanted && acceptable_id(*wanted) && !by_id_.count(*wanted)) id = std::string(*wanted);
  while (id.empty() || by_id_.count(id)) id = security::generate_uuid();
  auto task = std::make_shared<Task>(loop_, id, std::string(kind), console_);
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
  const auto until = std::chrono::steady_clock::now() + at_most;
  while (true) {
    if (auto task = find(id)) co_return task;
    if (!acceptable_id(id) || std::chrono::steady_clock::now() >= until) co_return nullptr;
    asio::steady_timer timer(loop_, until);
    auto at = appearing_.insert(appearing_.end(), &timer);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    appearing_.erase(at);
  }
}

std::vector<std::shared_ptr<Task>> TaskList::recent(std::size_t limit, bool running_only) const {
  std::vector<std::shared_ptr<Task>> out;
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
    const std::string record = task.record().dump();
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
    if (oldest->running() || !(oldest->started_at() < cutoff)) break;
    by_id_.erase(oldest->id());
    order_.pop_front();
  }
}

}  // namespace velmora::tasks
