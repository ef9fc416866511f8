/*
 * Carries jobs from the callers that push them to a consumer that takes them in batches, and gives
 * each refused or dropped job its answer through its callback. A push either queues the job and
 * wakes the consumer through an eventfd, or answers at once when the queue has failed or been
 * abandoned. One mutex guards the entries and the end flags, and callbacks run only after it is
 * released, so a callback may call back into the queue. Closing just marks the end, while
 * abandoning or failing also empties the queue.
 */
#include "remote/ssh_connection.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "core/panel_metrics.hpp"
#include "security/identifiers.hpp"

namespace velmora {
namespace {

std::string work_timeout_text(int limit_seconds) {
  return "命令执行超时（超过 " + std::to_string(limit_seconds) + " 秒）";
}

// Counts a job from its push until its answer has been given (or, should a
// queue ever drop one unanswered, until it is dropped).
struct InFlight {
  InFlight() { metrics::ssh_in_flight().add(1); }
  ~InFlight() { metrics::ssh_in_flight().add(-1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

// Counts the operation at once, then the failure if the answer holds one. InFlight can be neither
// copied nor moved, so the shared_ptr is what lets the closure itself be moved into an entry.
JobQueue::Done counted(JobQueue::Done done) {
  metrics::ssh_operations().inc();
  return [flight = std::make_shared<InFlight>(), done = std::move(done)](JobResult r) mutable {
    if (r.failure) metrics::ssh_failures().inc();
    // Moving the guard into a local ends the count when this call returns, even if the closure
    // lives on inside an entry.
    auto ending = std::move(flight);
    done(std::move(r));
  };
}

}  // namespace

RemoteJob command_job(const std::string& command, int timeout_seconds) {
  const int limit = std::max(1, timeout_seconds);
  return {command, "", std::chrono::seconds(limit), work_timeout_text(timeout_seconds)};
}

RemoteJob script_job(const std::string& script, int timeout_seconds) {
  const std::string path = "/tmp/deploy_script_" + security::generate_short_id() + ".sh";
  // The file is written with a private umask in a subshell (the script keeps
  // the login's umask) and never over an existing file (noclobber).
  const std::string command = "bash -c '(umask 077; set -C; cat > " + path + ") && chmod +x " + path + " && bash " +
                              path + "; s=$?; rm -f " + path + "; exit $s'";
  // The script travels as input for the remote `cat`, so quotes in it cannot break the quoting of
  // `bash -c '...'`. `s=$?` saves the status before `rm` would replace it.
  RemoteJob job = command_job(command, timeout_seconds);
  job.input = script;
  return job;
}

CommandOutcome JobResult::outcome() const {
  if (failure) return {false, "", *failure};
  return {exit_status == 0, out, err};
}

// ---- JobQueue ----

JobQueue::JobQueue() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

JobQueue::~JobQueue() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void JobQueue::wake() {
  const std::uint64_t one = 1;
  // An eventfd adds up what is written, so several wakes before one read merge into a single
  // signal. A refused write can be ignored: the counter is then nearly full and the descriptor
  // already readable.
  if (wake_fd_ >= 0) [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
}

void JobQueue::push(RemoteJob job, Done done) {
  done = counted(std::move(done));
  std::optional<std::string> failed;
  {
    std::lock_guard lock(mutex_);
    // A failure takes precedence over an abandonment as the reason given. The answer itself waits
    // until the lock is released.
    if (failure_) {
      failed = failure_;
    } else if (abandoned_) {
      failed = abandoned_;
    } else {
      entries_.push_back({std::move(job), std::move(done)});
    }
  }
  if (failed) {
    done(JobResult::failed(*failed));
    return;
  }
  wake();
}

void JobQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake();
}

void JobQueue::abandon(const std::string& reason) {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    abandoned_ = reason;
    // Swapping under the lock means that take() cannot hand out an entry that is also answered
    // here.
    dropped.swap(entries_);
  }
  wake();
  for (Entry& e : dropped) e.done(JobResult::failed(reason));
}

void JobQueue::fail(const std::string& description) {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    // The first description is kept for later pushes; entries dropped by this call get the
    // description passed now.
    if (!failure_) failure_ = description;
    dropped.swap(entries_);
  }
  for (Entry& e : dropped) e.done(JobResult::failed(description));
}

void JobQueue::take(std::deque<Entry>& into, bool& closed, std::optional<std::string>& abandoned) {
  std::lock_guard lock(mutex_);
  while (!entries_.empty()) {
    into.push_back(std::move(entries_.front()));
    entries_.pop_front();
  }
  // The flags are read under the same lock as the entries, so a caller that sees `closed` also
  // holds what was queued before it.
  closed = closed_;
  abandoned = abandoned_;
}

bool JobQueue::pending() const {
  std::lock_guard lock(mutex_);
  return !entries_.empty();
}

bool JobQueue::finished() const {
  std::lock_guard lock(mutex_);
  return closed_ || abandoned_.has_value() || failure_.has_value();
}

bool JobQueue::failed() const {
  std::lock_guard lock(mutex_);
  return failure_.has_value();
}

// closed_ stays set for good, so a caller that already knows of the closing passes false to avoid
// being told of it again.
bool JobQueue::has_new(bool or_closed) const {
  std::lock_guard lock(mutex_);
  return !entries_.empty() || abandoned_.has_value() || (or_closed && closed_);
}

}  // namespace velmora
