#include "remote/channel_run.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/utf8.hpp"

namespace velmora {
namespace {

// Output beyond this is read and dropped.
constexpr std::size_t kOutputCap = 8u << 20;
constexpr std::string_view kTruncatedNote = "\n[输出超过 8 MiB，其余部分已省略]\n";

}  // namespace

void ChannelRun::CappedOutput::append(const char* data, std::size_t n) {
  const std::size_t room = kOutputCap - std::min(kOutputCap, bytes_.size());
  bytes_.append(data, std::min(room, n));
  truncated_ = truncated_ || n > room;
}

std::string ChannelRun::CappedOutput::text() const {
  std::string t = utf8::replace_invalid(bytes_);
  if (truncated_) t += kTruncatedNote;
  return t;
}

void ChannelRun::ChannelFree::operator()(ssh_channel c) const {
  if (c == nullptr) return;
  // Closing tells the server we are done; a command still running there is
  // left alone.
  if (ssh_channel_is_open(c)) ssh_channel_close(c);
  ssh_channel_free(c);
}

ChannelRun::ChannelRun(ssh_session s, JobQueue::Done done, RemoteJob job)
    : s_(s), job_(std::move(job)), done_(std::move(done)), channel_(ssh_channel_new(s)),
      deadline_(SshClock::now() + job_.limit) {}

ChannelRun::Step ChannelRun::advance(bool& progressed) {
  if (channel_ == nullptr) return finish_failure(failure_text());
  if (session_lost()) return finish_failure(std::string(kConnectionLost));
  if (phase_ == Phase::kOpening) {
    const int rc = ssh_channel_open_session(channel_.get());
    if (rc == SSH_AGAIN) return timed_out_or_pending();
    if (rc != SSH_OK) return Step::kRefused;
    phase_ = Phase::kStarting;
    progressed = true;
  }
  if (phase_ == Phase::kStarting) {
    // The first call sends the request; its answer comes with later calls.
    // The input follows the request at once: the server reads it in order.
    const int rc = ssh_channel_request_exec(channel_.get(), job_.command.c_str());
    if (rc == SSH_ERROR) return finish_failure(failure_text());
    requested_ = true;
    if (rc == SSH_OK) {
      phase_ = Phase::kRunning;
      progressed = true;
    }
  }
  if (requested_ && !write_input(progressed)) return finish_failure(failure_text());
  if (phase_ == Phase::kRunning) {
    if (!read_output(progressed)) return finish_failure(failure_text());
    // read_output() took everything the channel holds.
    const bool closed = ssh_channel_is_closed(channel_.get()) != 0;
    if (ssh_channel_is_eof(channel_.get()) || closed) {
      const int status = ssh_channel_get_exit_status(channel_.get());
      if (session_lost()) return finish_failure(std::string(kConnectionLost));
      // A status, or the channel's close without one (ended by a signal).
      if (status != -1 || closed) return finish(status);
    }
  }
  return timed_out_or_pending();
}

// The failure of the step that just returned an error, in the order of
// precedence: a lost connection, then the limit, then anything else.
std::string ChannelRun::failure_text() const {
  if (session_lost()) return std::string(kConnectionLost);
  if (SshClock::now() >= deadline_) return job_.timeout_text;
  return std::string(kConnectFailed) + error_text_of(s_);
}

ChannelRun::Step ChannelRun::timed_out_or_pending() {
  if (SshClock::now() < deadline_) return Step::kPending;
  return finish_failure(job_.timeout_text);
}

ChannelRun::Step ChannelRun::finish_failure(const std::string& description) {
  fail(description);
  return Step::kDone;
}

ChannelRun::Step ChannelRun::finish(int exit_status) {
  JobResult result;
  result.exit_status = exit_status;
  result.out = out_.text();
  result.err = err_.text();
  done_(std::move(result));
  return Step::kDone;
}

// Writes what the channel's window takes, then end-of-file. A command that
// ended without reading all of its input only loses the rest.
bool ChannelRun::write_input(bool& progressed) {
  if (input_done_) return true;
  while (written_ < job_.input.size()) {
    const std::uint32_t window = ssh_channel_window_size(channel_.get());
    if (window == 0) return true;
    const std::size_t len = std::min<std::size_t>({job_.input.size() - written_, window, 1u << 20});
    const int n = ssh_channel_write(channel_.get(), job_.input.data() + written_, static_cast<std::uint32_t>(len));
    if (n == SSH_ERROR) {
      input_done_ = true;  // the server closed its side; the outcome says why
      return !session_lost();
    }
    if (n == 0) return true;
    written_ += static_cast<std::size_t>(n);
    progressed = true;
  }
  if (ssh_channel_send_eof(channel_.get()) == SSH_ERROR && session_lost()) return false;
  input_done_ = true;
  job_.input.clear();
  job_.input.shrink_to_fit();
  return true;
}

// Drains both streams without waiting, so that neither can fill the
// channel's window while the other is waited for.
bool ChannelRun::read_output(bool& progressed) {
  char buf[16384];
  for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
    CappedOutput& sink = is_stderr ? err_ : out_;
    while (true) {
      const int n = ssh_channel_read_nonblocking(channel_.get(), buf, sizeof buf, is_stderr);
      if (n == SSH_ERROR) {
        if (session_lost()) return false;
        break;  // closed by the server: what it sent before is all there is
      }
      if (n <= 0) break;
      sink.append(buf, static_cast<std::size_t>(n));
      progressed = true;
    }
  }
  return true;
}

}  // namespace velmora
