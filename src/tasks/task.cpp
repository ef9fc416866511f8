/*
 * Turns what an operation writes to its console into lines kept with the task, and saves and
 * restores the task as JSON. Written text goes through LineSplitter, which passes it on unchanged
 * and hands finished lines to add_line on the event loop; that keeps them within the limits, wakes
 * waiters and stores the task now and then. finish() takes in the unfinished last line before it
 * sets the end state. The mutex guards only the splitter's partial line and skip flag; the rest of
 * the task's state relies on staying on the loop.
 */
#include "tasks/task.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/redirect_error.hpp>

namespace velmora::tasks {

// These names are written into records and read back by state_from_name, so after renaming one,
// tasks stored under the old name would load as failed.
std::string_view state_name(TaskState s) {
  switch (s) {
    case TaskState::RUNNING:
      return "running";
    case TaskState::SUCCEEDED:
      return "succeeded";
    case TaskState::FAILED:
      return "failed";
    case TaskState::INTERRUPTED:
      return "interrupted";
  }
  return "failed";
}

namespace {

// Compares against state_name, so the two directions cannot disagree; a new state has to be added
// to this list as well.
std::optional<TaskState> state_from_name(std::string_view name) {
  for (TaskState s : {TaskState::RUNNING, TaskState::SUCCEEDED, TaskState::FAILED, TaskState::INTERRUPTED})
    if (state_name(s) == name) return s;
  return std::nullopt;
}

// A missing key or a value of another type gives an empty string, so an incomplete record still
// loads.
std::string text_of(const nlohmann::ordered_json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::size_t count_of(const nlohmann::ordered_json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_number_unsigned() ? it->get<std::size_t>() : 0;
}

// `text` cut to at most `limit` bytes, never inside a UTF-8 sequence.
void cut_at(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  // text[end] is the first byte to go. If it continues a character, the cut moves back to that
  // character's start: "a东京" with a limit of 5 is cut to 4 bytes, "a东".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

}  // namespace

Task::Task(asio::io_context& loop, std::string id, std::string kind, std::ostream& through)
    : loop_(loop),
      id_(std::move(id)),
      kind_(std::move(kind)),
      started_(DateTime::now()),
      splitter_(*this, through),
      console_(&splitter_) {}

std::shared_ptr<Task> Task::from_record(asio::io_context& loop, std::ostream& through,
                                        const nlohmann::ordered_json& record, std::size_t left_out, bool with_lines) {
  auto task = std::make_shared<Task>(loop, text_of(record, "id"), text_of(record, "kind"), through);
  if (auto at = DateTime::parse_iso(text_of(record, "started_at"))) task->started_ = *at;
  if (auto at = DateTime::parse_iso(text_of(record, "ended_at"))) task->ended_ = *at;
  // An unknown state counts as failed. A stored "running" is kept as it is until interrupt() is
  // called.
  task->state_ = state_from_name(text_of(record, "state")).value_or(TaskState::FAILED);
  task->result_ = text_of(record, "result");
  if (auto object = record.find("object"); object != record.end() && object->is_object()) {
    task->object_.type = text_of(*object, "type");
    task->object_.name = text_of(*object, "name");
    if (auto id = object->find("id"); id != object->end() && id->is_number_integer())
      task->object_.id = id->get<std::int64_t>();
  }
  if (auto retry = record.find("retry"); retry != record.end()) task->retry_ = *retry;
  if (with_lines) {
    task->load_lines(record, left_out);
  } else {
    // The counts come from the record, so that summary() can report them although no lines are in
    // memory.
    task->lines_loaded_ = false;
    task->stored_line_count_ = count_of(record, "line_count");
    task->lines_dropped_ = count_of(record, "lines_dropped");
  }
  return task;
}

void Task::load_lines(const nlohmann::ordered_json& record, std::size_t left_out) {
  lines_.clear();
  output_bytes_ = 0;
  // Set before the loop because keep_line adds to it for each line that does not fit the limits.
  lines_dropped_ = count_of(record, "lines_dropped") + left_out;
  if (auto lines = record.find("lines"); lines != record.end() && lines->is_array())
    for (const auto& line : *lines)
      if (line.is_object()) keep_line(text_of(line, "at"), text_of(line, "text"));
  lines_loaded_ = true;
}

void Task::set_object(TaskObject object) {
  object_ = std::move(object);
  store();
}

void Task::set_retry(nlohmann::ordered_json request) {
  retry_ = std::move(request);
  store();
}

bool Task::keep_line(std::string at, std::string text) {
  // Cut first, so that the budget counts only what is kept. With 1048000 bytes held, a line of
  // 1000 is dropped, but a later one of 500 still fits.
  cut_at(text, kMaxLineBytes);
  if (lines_.size() >= kMaxLines || output_bytes_ + text.size() > kMaxOutputBytes) {
    ++lines_dropped_;
    return false;
  }
  output_bytes_ += text.size();
  lines_.push_back({std::move(at), std::move(text)});
  return true;
}

void Task::add_line(std::string text) {
  // A dropped line neither wakes waiters nor causes a store; its count shows up with the next
  // change.
  if (!keep_line(DateTime::now().to_iso(), std::move(text))) return;
  changed();
  // The first line is stored at once and later ones at most once a second. Lines in between wait
  // for the next store, at the latest the one in finish().
  if (lines_.size() == 1 || std::chrono::steady_clock::now() - stored_at_ >= kStoreEvery) store();
}

void Task::store() {
  if (!store_) return;
  stored_at_ = std::chrono::steady_clock::now();
  store_(*this);
}

void Task::finish(bool ok, std::string result) {
  // Only the first end counts: a second call, or one after interrupt(), changes nothing.
  if (!running()) return;
  // A last line written without its newline belongs to the task too.
  console_.flush();
  // Added before the state changes, so that whoever sees the task ended also sees its last line.
  if (std::string last = splitter_.rest(); !last.empty()) add_line(std::move(last));
  state_ = ok ? TaskState::SUCCEEDED : TaskState::FAILED;
  ended_ = DateTime::now();
  result_ = std::move(result);
  // State, end time and result are all set by now, so waiters and the stored record get the final
  // values.
  changed();
  store();
}

// Changes the task in memory only; unlike finish(), it does not call store(). An end time that is
// already known is kept.
void Task::interrupt(std::string reason) {
  state_ = TaskState::INTERRUPTED;
  if (!ended_) ended_ = DateTime::now();
  result_ = std::move(reason);
  changed();
}

nlohmann::ordered_json Task::summary() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id_;
  out["kind"] = kind_;
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["type"] = object_.type;
  object["id"] = object_.id ? nlohmann::ordered_json(*object_.id) : nlohmann::ordered_json(nullptr);
  object["name"] = object_.name;
  out["object"] = std::move(object);
  out["state"] = state_name(state_);
  out["started_at"] = started_.to_iso();
  out["ended_at"] = ended_ ? nlohmann::ordered_json(ended_->to_iso()) : nlohmann::ordered_json(nullptr);
  out["result"] = result_;
  out["line_count"] = line_count();
  out["lines_dropped"] = lines_dropped_;
  out["retry"] = retry_;
  return out;
}

nlohmann::ordered_json Task::record() const {
  nlohmann::ordered_json out = summary();
  nlohmann::ordered_json lines = nlohmann::ordered_json::array();
  // For a stored task whose lines were not loaded this list is empty, while line_count still gives
  // the stored number; call load_lines() first when the lines matter.
  for (const TaskLine& line : lines_) lines.push_back({{"at", line.at}, {"text", line.text}});
  out["lines"] = std::move(lines);
  return out;
}

awaitable<void> Task::wait_for_change(std::chrono::steady_clock::duration at_most) {
  asio::steady_timer timer(loop_, at_most);
  // Keeps the task alive while the coroutine is suspended, since waiters_ is used again
  // afterwards.
  auto self = shared_from_this();
  auto at = waiters_.insert(waiters_.end(), &timer);
  boost::system::error_code ec;
  // Cancelling reports through `ec` instead of throwing, so the erase below is reached and no
  // pointer to this frame's timer stays behind. The caller isn't told whether something changed or
  // time ran out.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  self->waiters_.erase(at);
}

void Task::changed() {
  // Cancelled waits resume later through the loop, not inside cancel(), so no waiter erases itself
  // from the list during this walk.
  for (asio::steady_timer* timer : waiters_) timer->cancel();
}

// ---- console lines ----

Task::LineSplitter::int_type Task::LineSplitter::overflow(int_type c) {
  // The buffer has no put area, so single characters arrive here one by one. For eof there is
  // nothing to write, and a value other than eof reports success.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  take(&ch, 1);
  return c;
}

std::streamsize Task::LineSplitter::xsputn(const char* s, std::streamsize n) {
  take(s, static_cast<std::size_t>(n));
  return n;
}

int Task::LineSplitter::sync() {
  // Flushing reaches only `through_`; a partial line stays until its newline comes or rest() takes
  // it.
  through_.flush();
  return 0;
}

std::string Task::LineSplitter::rest() {
  std::lock_guard lock(mutex_);
  return std::exchange(partial_, std::string());
}

void Task::LineSplitter::take(const char* s, std::size_t n) {
  through_.write(s, static_cast<std::streamsize>(n));
  std::vector<std::string> complete;
  {
    // Released before the lines are handed over, because add_line can call the store callback, and
    // writing to the console from there would otherwise lock this mutex twice.
    std::lock_guard lock(mutex_);
    // A line longer than a line may be is one line once it is too long:
    // what a line keeps is its start anyway, and the rest up to its newline
    // is dropped as it comes, so that text that never ends its line costs
    // no memory.
    for (std::size_t i = 0; i < n;) {
      const auto* nl = static_cast<const char*>(std::memchr(s + i, '\n', n - i));
      const std::size_t end = nl ? static_cast<std::size_t>(nl - s) : n;
      if (!skipping_) {
        // Takes at most one byte more than a line may have, which is how a long line is noticed:
        // 16384 bytes still wait for their newline, while byte 16385 sends the line off, and
        // keep_line cuts it back. partial_ is never over the limit here, so the subtraction cannot
        // wrap.
        partial_.append(s + i, std::min(end - i, kMaxLineBytes + 1 - partial_.size()));
        if (partial_.size() > kMaxLineBytes) {
          complete.push_back(std::exchange(partial_, std::string()));
          skipping_ = true;
        }
      }
      if (!nl) break;
      // A line that was too long has already been handed over, so its newline only ends the
      // skipping.
      if (!skipping_) complete.push_back(std::exchange(partial_, std::string()));
      skipping_ = false;
      i = end + 1;
    }
  }
  if (complete.empty()) return;
  // On the event loop the line is the task's at once, so that it comes
  // before the end that the same coroutine may report next; from a worker
  // thread it travels to the loop, ahead of the work's own completion.
  if (task_.loop_.get_executor().running_in_this_thread()) {
    for (std::string& line : complete) task_.add_line(std::move(line));
    return;
  }
  // The handler owns a reference to the task, which therefore must be held by a shared_ptr.
  // Posting the lines as one batch keeps them in order.
  asio::post(task_.loop_, [task = task_.shared_from_this(), complete = std::move(complete)]() mutable {
    for (std::string& line : complete) task->add_line(std::move(line));
  });
}

}  // namespace velmora::tasks
