/*
 * Runs queued jobs over one SSH session from a single thread, each job on its own ChannelRun.
 * serve() takes new jobs into waiting_, moves them to running_ while cap_ allows, advances the
 * channels until nothing moves, and then sleeps until the server, the wake descriptor or a
 * deadline calls. A job ends through its done callback, while a refused one can return to waiting_
 * and lower cap_.
 */
#include "remote/channel_driver.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace velmora {
namespace {

using std::chrono::milliseconds;

// The longest single wait, so that deadlines are checked often.
constexpr milliseconds kLongestWait{1000};

// Reads the wake signal off the descriptor; left there, it would make each later poll return at
// once.
int drain_wake_fd(socket_t fd, int /*revents*/, void* /*userdata*/) {
  std::uint64_t n = 0;
  [[maybe_unused]] const auto r = ::read(fd, &n, sizeof n);
  return 0;
}

}  // namespace

// The cap is at least 1, since with 0 no waiting job could ever start. A failed ssh_event_new() is
// reported later by serve().
ChannelDriver::ChannelDriver(SshSession& session, JobQueue& queue, std::size_t max_channels)
    : session_(session), queue_(queue), event_(ssh_event_new()), cap_(std::max<std::size_t>(1, max_channels)) {
  if (event_ == nullptr) return;
  ssh_set_blocking(session_.get(), 0);
  ssh_event_add_session(event_, session_.get());
  ssh_event_add_fd(event_, queue_.wake_fd(), POLLIN, drain_wake_fd, nullptr);
}

ChannelDriver::~ChannelDriver() {
  if (event_ == nullptr) return;
  // The descriptor and the session come off the event before it is freed; the session then goes
  // back to blocking mode for its next user.
  ssh_event_remove_fd(event_, queue_.wake_fd());
  ssh_event_remove_session(event_, session_.get());
  ssh_event_free(event_);
  ssh_set_blocking(session_.get(), 1);
}

void ChannelDriver::serve(bool until_idle) {
  if (event_ == nullptr) {
    queue_.fail(std::string(kConnectFailed) + "无法创建事件循环");
    return;
  }
  while (true) {
    bool closed = false;
    if (!take_new(closed)) return;
    start_waiting();
    if (running_.empty() && waiting_.empty() && (closed || until_idle)) return;
    advance_channels();
    // There is something to do at once, so go round without sleeping; a lost session is dealt with
    // by take_new().
    if (session_.lost() || queue_.has_new(false) || may_start_more()) continue;
    if (running_.empty() && waiting_.empty()) {
      // Idle: return when asked to, else wait for a job or the close.
      if (!until_idle && !queue_.has_new(true)) sleep_until_pushed();
      continue;
    }
    if (!wait_for_server()) return;
  }
}

bool ChannelDriver::take_new(bool& closed) {
  std::optional<std::string> abandoned;
  queue_.take(waiting_, closed, abandoned);
  // An abandoned queue needs only the jobs already taken to be ended; a lost connection below also
  // fails the queue itself.
  if (abandoned) {
    end_all(*abandoned);
    return false;
  }
  if (session_.lost()) {
    fail_all(std::string(kConnectionLost));
    return false;
  }
  return true;
}

void ChannelDriver::start_waiting() {
  while (may_start_more()) {
    JobQueue::Entry e = std::move(waiting_.front());
    waiting_.pop_front();
    // The job's limit starts with this constructor, so time spent in waiting_ does not count
    // against it.
    running_.push_back(std::make_unique<ChannelRun>(session_.get(), std::move(e.done), std::move(e.job)));
  }
}

// A packet that one channel's call took in may belong to a channel looked
// at before it: hence the passes until the server has sent nothing new.
void ChannelDriver::advance_channels() {
  bool again = true;
  while (again && !session_.lost()) {
    const std::uint64_t packets_before = session_.packets_received();
    const bool progressed = pass_over_channels();
    again = progressed || session_.packets_received() != packets_before;
    if (progressed && may_start_more()) return;  // start the next ones first
  }
}

bool ChannelDriver::pass_over_channels() {
  bool progressed = false;
  for (std::size_t i = 0; i < running_.size();) {
    const ChannelRun::Step step = running_[i]->advance(progressed);
    if (step == ChannelRun::Step::kPending) {
      ++i;
      continue;
    }
    // Taken out before refused() runs, which relies on running_ holding only the others. `i` stays
    // put, as the next run moves into this slot.
    std::unique_ptr<ChannelRun> ended = std::move(running_[i]);
    running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
    if (step == ChannelRun::Step::kRefused) refused(*ended);
    progressed = true;
  }
  return progressed;
}

void ChannelDriver::refused(ChannelRun& run) {
  // A lost connection also shows up as a refusal, so it is ruled out first.
  if (session_.lost()) {
    run.fail(std::string(kConnectionLost));
  } else if (running_.empty()) {
    // With no other channel in use there is nothing to wait for, and queueing the job again could
    // repeat forever.
    run.fail(run.refusal());
  } else {
    // The server allows fewer channels than we had: run fewer.
    cap_ = running_.size();
    // Goes to the front to keep its turn. If one of 5 runs is refused, the cap becomes 4 and is
    // not raised again, so the job waits until another ends.
    waiting_.push_front({run.take_job(), run.take_done()});
  }
}

void ChannelDriver::sleep_until_pushed() {
  ::pollfd p{queue_.wake_fd(), POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(kLongestWait.count()));
  drain_wake_fd(queue_.wake_fd(), 0, nullptr);
}

bool ChannelDriver::wait_for_server() {
  auto nearest = SshClock::now() + kLongestWait;
  for (const auto& r : running_) nearest = std::min(nearest, r->deadline());
  const auto wait = std::chrono::duration_cast<milliseconds>(nearest - SshClock::now());
  // The cast drops fractions, so 1 ms is added: with 0.4 ms left, a wait of 0 would spin until the
  // deadline. An error on a lost session returns true, because take_new() then reports the loss.
  if (ssh_event_dopoll(event_, static_cast<int>(std::max<long long>(0, wait.count()) + 1)) != SSH_ERROR ||
      session_.lost()) {
    return true;
  }
  fail_all(std::string(kConnectFailed) + session_.error_text());
  return false;
}

void ChannelDriver::end_all(const std::string& description) {
  for (auto& r : running_) r->fail(description);
  running_.clear();
  // Waiting jobs have no ChannelRun yet, so their callback is called directly.
  for (auto& e : waiting_) e.done(JobResult::failed(description));
  waiting_.clear();
}

void ChannelDriver::fail_all(const std::string& description) {
  end_all(description);
  queue_.fail(description);
}

}  // namespace velmora
