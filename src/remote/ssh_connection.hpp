#pragma once
// One authenticated SSH connection to a relay server, and the commands run
// over it: each on a channel of its own, several side by side, all driven
// from the one thread that owns the connection (a libssh session is not
// thread-safe). Jobs come from a JobQueue, which other threads may fill
// while the connection serves it.
//
// Blocking: construct and use it off the event loop. The parts behind it:
// ssh_session (set-up), job_queue (jobs and their queue), channel_run and
// channel_driver (the jobs on channels), ssh_connection.cpp (file writes).
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "remote/ssh_service.hpp"

namespace velmora {

// A failure of the connection (opening it, a time limit, a lost connection),
// as the description that callers report.
struct SshFailure {
  std::string description;
};

// One command on a channel of its own. `input` is written to its standard
// input, then end-of-file; an empty input is end-of-file at once.
struct RemoteJob {
  std::string command;
  std::string input;
  // From the moment its channel opens: queued jobs wait without using it.
  std::chrono::milliseconds limit{60'000};
  std::string timeout_text;
};

// `command` with empty input within `timeout_seconds`.
RemoteJob command_job(const std::string& command, int timeout_seconds);
// `script` run under bash, whatever its first line says, from a file of its
// own, /tmp/deploy_script_<16 hex>.sh (runs on one server never share one).
// The script reaches the file on the command's standard input, so no SFTP
// session is needed; the file is removed when bash ends, also after the
// connection was cut or the limit ran out. Bash, and so every command of
// the script, reads end-of-file from its standard input.
RemoteJob script_job(const std::string& script, int timeout_seconds);

struct JobResult {
  // Set when the command did not run to its end: the connection could not
  // be opened or was lost, the limit ran out, the channel was refused.
  std::optional<std::string> failure;
  int exit_status = -1;  // -1: ended by a signal
  std::string out;       // valid UTF-8; invalid bytes become U+FFFD
  std::string err;

  static JobResult failed(std::string description) {
    JobResult r;
    r.failure = std::move(description);
    return r;
  }
  // As SSHService reports it: (exit status 0, out, err), or (false, "", failure).
  CommandOutcome outcome() const;
};

// Jobs waiting for a connection, filled from any thread.
class JobQueue {
 public:
  using Done = std::function<void(JobResult)>;

  JobQueue();
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // `done` runs once with the job's result: on the connection's thread, or
  // at once on the caller's thread when the queue has failed.
  void push(RemoteJob job, Done done);
  // No more jobs: serving ends once the queued and running ones ended.
  void close();
  // No more jobs, and those queued or running end now with `reason`.
  void abandon(const std::string& reason);
  // Every queued job, and every job pushed from now on, ends with
  // `description` (the connection could not be opened or was lost).
  void fail(const std::string& description);

  // Jobs waiting to be taken by a connection.
  bool pending() const;
  bool failed() const;
  // Closed, abandoned or failed: no job will come any more.
  bool finished() const;

 private:
  // Entries or an abandon not taken yet; with `or_closed`, a close too.
  bool has_new(bool or_closed) const;
  friend class ChannelDriver;
  struct Entry {
    RemoteJob job;
    Done done;
  };
  // Moves the new entries into `into`; tells whether the queue is closed or abandoned.
  void take(std::deque<Entry>& into, bool& closed, std::optional<std::string>& abandoned);
  int wake_fd() const { return wake_fd_; }
  void wake();

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  bool closed_ = false;
  std::optional<std::string> abandoned_;
  std::optional<std::string> failure_;
  int wake_fd_ = -1;
};

class SshSession;

class SshConnection {
 public:
  // What an OpenSSH server allows by default (MaxSessions).
  static constexpr std::size_t kMaxChannels = 10;

  // Connects, checks the host key (trust on first use, recorded in
  // `known_hosts` after authentication) and authenticates, within
  // `connect_limit`; running past it is `timeout_text`. Throws SshFailure.
  SshConnection(const SshTarget& target, const std::filesystem::path& known_hosts,
                std::chrono::milliseconds connect_limit, std::string timeout_text);
  ~SshConnection();  // disconnects
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  // Runs the queue's jobs, up to `max_channels` at once (fewer when the
  // server refuses a channel while others are open), until the queue is
  // closed and its jobs have ended, or it is abandoned; with `until_idle`,
  // also as soon as no job runs or waits. When the connection is lost,
  // every running and queued job ends with "连接丢失" and the queue fails
  // with it.
  void serve(JobQueue& queue, std::size_t max_channels = kMaxChannels, bool until_idle = false);

  // One job on this thread.
  JobResult run(const RemoteJob& job);

  // Creates (or, unless `exclusive`, truncates) `path` with `content` over
  // SFTP; each step may take `step_limit`. Throws SshFailure.
  void write_file(const std::string& path, const std::string& content, int mode, bool exclusive,
                  std::chrono::milliseconds step_limit);

  bool lost() const;

 private:
  std::unique_ptr<SshSession> session_;
};

}  // namespace velmora
