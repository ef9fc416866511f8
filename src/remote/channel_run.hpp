#pragma once
// Internal to src/remote: one job on a channel of its own, moved along by
// the channel driver without ever blocking: the channel opened, the command
// started, its input written, both streams read, its exit status taken.
#include <libssh/libssh.h>

#include <cstddef>
#include <memory>
#include <string>

#include "remote/ssh_connection.hpp"
#include "remote/ssh_session.hpp"

namespace velmora {

class ChannelRun {
 public:
  enum class Step { kPending, kDone, kRefused };

  // The job's limit runs from now.
  ChannelRun(ssh_session s, JobQueue::Done done, RemoteJob job);

  SshClock::time_point deadline() const { return deadline_; }

  // Advances as far as the data at hand allows; `progressed` is set when
  // anything moved. kDone: the job's result has been given. kRefused: the
  // server would not open the channel (the job has not started and may be
  // queued again).
  Step advance(bool& progressed);

  // The job ends without a result.
  void fail(const std::string& description) { done_(JobResult::failed(description)); }
  // Why the server refused the channel.
  std::string refusal() const { return std::string(kConnectFailed) + error_text_of(s_); }
  RemoteJob take_job() { return std::move(job_); }
  JobQueue::Done take_done() { return std::move(done_); }

 private:
  enum class Phase { kOpening, kStarting, kRunning };

  // One stream's output, kept up to a cap, so a flood cannot exhaust memory.
  class CappedOutput {
   public:
    void append(const char* data, std::size_t n);
    std::string text() const;

   private:
    std::string bytes_;
    bool truncated_ = false;
  };

  struct ChannelFree {
    void operator()(ssh_channel c) const;
  };
  using Channel = std::unique_ptr<ssh_channel_struct, ChannelFree>;

  bool session_lost() const { return velmora::session_lost(s_); }
  std::string failure_text() const;
  Step timed_out_or_pending();
  Step finish_failure(const std::string& description);
  Step finish(int exit_status);
  bool write_input(bool& progressed);
  bool read_output(bool& progressed);

  ssh_session s_;
  RemoteJob job_;
  JobQueue::Done done_;
  Channel channel_;
  SshClock::time_point deadline_;
  Phase phase_ = Phase::kOpening;
  bool requested_ = false;
  bool input_done_ = false;
  std::size_t written_ = 0;
  CappedOutput out_;
  CappedOutput err_;
};

}  // namespace velmora
