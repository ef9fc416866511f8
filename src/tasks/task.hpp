#pragma once
// A long operation as the operator watches it: what it is, on what, since
// when, the console lines it wrote so far and how it ended. Lives on the
// event loop; only console() may be written from other threads.
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/datetime.hpp"
#include "core/progress.hpp"

namespace velmora::tasks {

enum class TaskState { RUNNING, SUCCEEDED, FAILED, INTERRUPTED };
std::string_view state_name(TaskState s);

// What the task works on: {"type": "server", "id": 3, "name": "东京1"}.
struct TaskObject {
  std::string type;
  std::optional<std::int64_t> id;
  std::string name;
};

struct TaskLine {
  std::string at;  // local time, ISO form
  std::string text;
};

class Task : public Progress, public std::enable_shared_from_this<Task> {
 public:
  // A task that starts now; its console lines also go to `through`.
  Task(asio::io_context& loop, std::string id, std::string kind, std::ostream& through);
  // A task as stored (storage/task_records.hpp); it is over. Its lines are
  // those of the record, within the limits below; `left_out` more were not
  // read. Without `with_lines`, none are read until load_lines().
  static std::shared_ptr<Task> from_record(asio::io_context& loop, std::ostream& through,
                                           const nlohmann::ordered_json& record, std::size_t left_out,
                                           bool with_lines);
  // The lines of a task made without them, from its record as above.
  void load_lines(const nlohmann::ordered_json& record, std::size_t left_out);

  const std::string& id() const { return id_; }
  const std::string& kind() const { return kind_; }
  TaskState state() const { return state_; }
  bool running() const { return state_ == TaskState::RUNNING; }
  const DateTime& started_at() const { return started_; }
  const std::optional<DateTime>& ended_at() const { return ended_; }
  std::size_t line_count() const { return lines_loaded_ ? lines_.size() : stored_line_count_; }
  // Empty for a stored task whose lines were not read yet (lines_loaded()).
  const std::vector<TaskLine>& lines() const { return lines_; }
  bool lines_loaded() const { return lines_loaded_; }
  const TaskObject& object() const { return object_; }
  const std::string& result() const { return result_; }

  void set_object(TaskObject object);
  // The request that runs it again, for kinds the page offers to retry.
  void set_retry(nlohmann::ordered_json request);

  std::ostream& console() override { return console_; }
  void finish(bool ok, std::string result) override;
  // A task found running in the table at start: the panel stopped under it.
  void interrupt(std::string reason);
  // How the task list stores the task: called when it starts to say what
  // it works on, with its first line and then now and then while lines
  // come, and when it ends, so that a panel stopped midway keeps most of it.
  void store_with(std::function<void(const Task&)> f) { store_ = std::move(f); }

  // Without the lines, as the list shows it.
  nlohmann::ordered_json summary() const;
  // Everything, lines included.
  nlohmann::ordered_json record() const;

  // Waits until a line is added or the task ends, or `at_most` passed.
  awaitable<void> wait_for_change(std::chrono::steady_clock::duration at_most);

  // At most this many lines, and bytes of them, are kept; the rest are
  // counted. A longer line is cut, and so is text that never ends its line.
  static constexpr std::size_t kMaxLines = 2000;
  static constexpr std::size_t kMaxOutputBytes = 1024 * 1024;
  static constexpr std::size_t kMaxLineBytes = 16 * 1024;

 private:
  // Splits what is written into lines: each goes to `through` as written,
  // and to the task on the event loop.
  class LineSplitter : public std::streambuf {
   public:
    LineSplitter(Task& task, std::ostream& through) : task_(task), through_(through) {}

    // What was written after the last newline, taken out.
    std::string rest();

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    void take(const char* s, std::size_t n);
    Task& task_;
    std::ostream& through_;
    std::mutex mutex_;
    std::string partial_;
    bool skipping_ = false;  // the rest of a line that was too long
  };

  void add_line(std::string text);
  // Keeps a line within the limits, or counts it; false when counted.
  bool keep_line(std::string at, std::string text);
  void changed();
  void store();

  asio::io_context& loop_;
  std::string id_;
  std::string kind_;
  TaskObject object_;
  TaskState state_ = TaskState::RUNNING;
  DateTime started_;
  std::optional<DateTime> ended_;
  std::string result_;
  std::vector<TaskLine> lines_;
  std::size_t output_bytes_ = 0;
  std::size_t lines_dropped_ = 0;
  bool lines_loaded_ = true;
  std::size_t stored_line_count_ = 0;
  nlohmann::ordered_json retry_;
  LineSplitter splitter_;
  std::ostream console_;
  std::list<asio::steady_timer*> waiters_;
  std::function<void(const Task&)> store_;
  std::chrono::steady_clock::time_point stored_at_{};
  // While lines come, the task is stored at most this often.
  static constexpr std::chrono::seconds kStoreEvery{1};
};

}  // namespace velmora::tasks
