#pragma once
// Internal to src/remote: SshConnection::serve's loop. Runs a queue's jobs
// over one session, each on a channel of its own (ChannelRun), up to a
// number at once, all moved along from this one thread: libssh's event
// poll wakes it for the server, the queue's wake descriptor for new jobs.
#include <libssh/libssh.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "remote/channel_run.hpp"
#include "remote/ssh_connection.hpp"
#include "remote/ssh_session.hpp"

namespace velmora {

class ChannelDriver {
 public:
  // Puts the session in non-blocking mode for as long as the driver lives.
  ChannelDriver(SshSession& session, JobQueue& queue, std::size_t max_channels);
  ~ChannelDriver();
  ChannelDriver(const ChannelDriver&) = delete;
  ChannelDriver& operator=(const ChannelDriver&) = delete;

  // As SshConnection::serve describes it.
  void serve(bool until_idle);

 private:
  // Takes the jobs pushed meanwhile. False when serving ends: the queue was
  // abandoned or the connection lost (every job ended).
  bool take_new(bool& closed);
  // Gives waiting jobs a channel while fewer than the cap run.
  void start_waiting();
  bool may_start_more() const { return running_.size() < cap_ && !waiting_.empty(); }
  // Passes over the channels until a pass changes nothing and reads nothing
  // new from the server, or jobs may start.
  void advance_channels();
  // One pass: each channel moved as far as it goes; true when any moved or
  // ended.
  bool pass_over_channels();
  // A job whose channel the server would not open.
  void refused(ChannelRun& run);
  // Idle: sleeps until a job is pushed or the queue closes (a second at most).
  void sleep_until_pushed();
  // Sleeps until the server sends something, a job is pushed or the nearest
  // job's limit (a second at most). False when the poll failed (every job
  // ended).
  bool wait_for_server();
  // Every running and waiting job ends with `description`.
  void end_all(const std::string& description);
  // end_all, and every later job of the queue fails the same way.
  void fail_all(const std::string& description);

  SshSession& session_;
  JobQueue& queue_;
  ssh_event event_;
  std::deque<JobQueue::Entry> waiting_;
  std::vector<std::unique_ptr<ChannelRun>> running_;
  std::size_t cap_;
};

}  // namespace velmora
