#include "remote/ssh_connection.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "core/panel_metrics.hpp"
#include "core/utf8.hpp"
#include "remote/known_hosts.hpp"
#include "security/identifiers.hpp"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Output beyond this is read and dropped, so a flood cannot exhaust memory.
constexpr std::size_t kOutputCap = 8u << 20;
// Larger single SFTP writes kill the channel with libssh 0.10.
constexpr std::size_t kSftpChunk = 32u << 10;
// The longest single wait for the server, so that deadlines are checked often.
constexpr milliseconds kLongestWait{1000};

constexpr std::string_view kAuthFailed = "认证失败：用户名或密码错误";
constexpr std::string_view kConnectionLost = "连接丢失";
constexpr std::string_view kConnectFailed = "连接失败: ";
constexpr std::string_view kHostKeyChanged =
    "服务器主机密钥已改变（与首次连接时记录的密钥不同）；如服务器已重装，请先清除已记录的主机密钥";
constexpr std::string_view kTruncatedNote = "\n[输出超过 8 MiB，其余部分已省略]\n";

SshFailure other_error(std::string_view reason) { return {std::string(kConnectFailed) + std::string(reason)}; }

std::string work_timeout_text(int limit_seconds) {
  return "命令执行超时（超过 " + std::to_string(limit_seconds) + " 秒）";
}

// The session's own description of its last failure.
std::string error_text_of(ssh_session s) {
  const char* e = ssh_get_error(s);
  return (e != nullptr && *e != '\0') ? e : "未知错误";
}

// The server closed the connection, or the network cut it.
bool session_lost(ssh_session s) {
  return !ssh_is_connected(s) || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

// One stream's output, kept up to kOutputCap bytes.
class CappedOutput {
 public:
  void append(const char* data, std::size_t n) {
    const std::size_t room = kOutputCap - std::min(kOutputCap, bytes_.size());
    bytes_.append(data, std::min(room, n));
    truncated_ = truncated_ || n > room;
  }
  std::string text() const {
    std::string t = utf8::replace_invalid(bytes_);
    if (truncated_) t += kTruncatedNote;
    return t;
  }

 private:
  std::string bytes_;
  bool truncated_ = false;
};

struct ChannelFree {
  void operator()(ssh_channel c) const {
    if (c == nullptr) return;
    // Closing tells the server we are done; a command still running there is
    // left alone.
    if (ssh_channel_is_open(c)) ssh_channel_close(c);
    ssh_channel_free(c);
  }
};
using Channel = std::unique_ptr<ssh_channel_struct, ChannelFree>;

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
  if (wake_fd_ >= 0) [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
}

namespace {

// Counts a job from its push until its answer has been given (or, should a
// queue ever drop one unanswered, until it is dropped).
struct InFlight {
  InFlight() { metrics::ssh_in_flight().add(1); }
  ~InFlight() { metrics::ssh_in_flight().add(-1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

JobQueue::Done counted(JobQueue::Done done) {
  metrics::ssh_operations().inc();
  return [flight = std::make_shared<InFlight>(), done = std::move(done)](JobResult r) mutable {
    if (r.failure) metrics::ssh_failures().inc();
    auto ending = std::move(flight);
    done(std::move(r));
  };
}

}  // namespace

void JobQueue::push(RemoteJob job, Done done) {
  done = counted(std::move(done));
  std::optional<std::string> failed;
  {
    std::lock_guard lock(mutex_);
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
    dropped.swap(entries_);
  }
  wake();
  for (Entry& e : dropped) e.done(JobResult::failed(reason));
}

void JobQueue::fail(const std::string& description) {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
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

bool JobQueue::has_new(bool or_closed) const {
  std::lock_guard lock(mutex_);
  return !entries_.empty() || abandoned_.has_value() || (or_closed && closed_);
}

// ---- SshConnection ----

struct SshConnection::State {
  struct SessionFree {
    void operator()(ssh_session s) const {
      ssh_disconnect(s);
      ssh_free(s);
    }
  };
  std::unique_ptr<ssh_session_struct, SessionFree> handle{ssh_new()};
  ssh_session s = handle.get();
  std::filesystem::path known_hosts;
  bool connected = false;
  ssh_counter_struct received{};

  std::string error_text() const { return error_text_of(s); }
  bool lost() const { return connected && session_lost(s); }

  // Each blocking libssh step waits at most until `at`.
  void limit(Clock::time_point at, const std::string& timeout_text) const {
    const auto left = std::chrono::duration_cast<milliseconds>(at - Clock::now());
    if (left.count() <= 0) throw SshFailure{timeout_text};
    const long sec = static_cast<long>(left.count() / 1000);
    const long usec = static_cast<long>(left.count() % 1000) * 1000;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
  }

  // The failure of the step that just returned an error, in the order of
  // precedence: a lost connection, then a time limit, then anything else.
  [[noreturn]] void fail(Clock::time_point at, const std::string& timeout_text,
                         const std::string& context = {}) const {
    if (lost()) throw SshFailure{std::string(kConnectionLost)};
    const std::string e = error_text();
    if (Clock::now() >= at || e.rfind("Timeout", 0) == 0) throw SshFailure{timeout_text};
    if (context.empty()) throw other_error(e);
    throw SshFailure{context + e};
  }

  // True when the server is not known yet (trust on first use). A changed
  // key is refused here, before the password is sent.
  bool check_host_key() const {
    std::lock_guard lock(known_hosts_mutex());
    switch (ssh_session_is_known_server(s)) {
      case SSH_KNOWN_HOSTS_OK:
        return false;
      case SSH_KNOWN_HOSTS_UNKNOWN:
      case SSH_KNOWN_HOSTS_NOT_FOUND:
        return true;
      case SSH_KNOWN_HOSTS_CHANGED:
      case SSH_KNOWN_HOSTS_OTHER:
        throw other_error(kHostKeyChanged);
      default:
        throw other_error("无法核对服务器主机密钥: " + error_text());
    }
  }

  // Records the key after authentication succeeded. Checked again under the
  // lock: a parallel first connection may have recorded it meanwhile.
  void record_host_key() const {
    std::lock_guard lock(known_hosts_mutex());
    switch (ssh_session_is_known_server(s)) {
      case SSH_KNOWN_HOSTS_OK:
        return;
      case SSH_KNOWN_HOSTS_UNKNOWN:
      case SSH_KNOWN_HOSTS_NOT_FOUND:
        break;
      case SSH_KNOWN_HOSTS_CHANGED:
      case SSH_KNOWN_HOSTS_OTHER:
        throw other_error(kHostKeyChanged);
      default:
        throw other_error("无法核对服务器主机密钥: " + error_text());
    }
    std::error_code ec;
    std::filesystem::create_directories(known_hosts.parent_path(), ec);
    if (ssh_session_update_known_hosts(s) != SSH_OK) {
      throw other_error("无法记录服务器主机密钥: " + error_text());
    }
  }
};

SshConnection::SshConnection(const SshTarget& t, const std::filesystem::path& known_hosts,
                             milliseconds connect_limit, std::string timeout_text)
    : state_(std::make_unique<State>()) {
  State& st = *state_;
  ssh_session s = st.s;
  if (s == nullptr) throw other_error("无法创建 SSH 会话");
  st.known_hosts = known_hosts;
  const auto at = Clock::now() + connect_limit;
  const int port = t.port;
  const int no = 0;
  const std::string kh = known_hosts.string();
  // Without PROCESS_CONFIG=false the machine's ~/.ssh/config would leak in.
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) < 0 || ssh_options_set(s, SSH_OPTIONS_HOST, t.host.c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_USER, t.username.c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, kh.c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") < 0) {
    throw other_error(st.error_text());
  }
  st.limit(at, timeout_text);
  if (ssh_connect(s) != SSH_OK) st.fail(at, timeout_text);
  st.connected = true;
  const bool first_contact = st.check_host_key();
  st.limit(at, timeout_text);
  switch (ssh_userauth_password(s, nullptr, t.password.reveal().c_str())) {
    case SSH_AUTH_SUCCESS:
      break;
    case SSH_AUTH_DENIED:
    case SSH_AUTH_PARTIAL:
      throw SshFailure{std::string(kAuthFailed)};
    case SSH_AUTH_AGAIN:
      throw SshFailure{timeout_text};
    default:
      st.fail(at, timeout_text);
  }
  if (first_contact) st.record_host_key();
  ssh_set_counters(s, nullptr, &st.received);
}

SshConnection::~SshConnection() {
  // Nothing waits for the server's goodbye: a stalled server must not hold
  // the thread.
  if (state_ && state_->s != nullptr) ssh_set_blocking(state_->s, 0);
}

bool SshConnection::lost() const { return state_->lost(); }

namespace {

// One job on its channel, moved along by the connection's loop without ever
// blocking.
class ChannelRun {
 public:
  enum class Step { kPending, kDone, kRefused };

  ChannelRun(ssh_session s, JobQueue::Done done, RemoteJob job)
      : s_(s), job_(std::move(job)), done_(std::move(done)), channel_(ssh_channel_new(s)),
        deadline_(Clock::now() + job_.limit) {}

  Clock::time_point deadline() const { return deadline_; }

  // Advances as far as the data at hand allows. kRefused: the server would
  // not open the channel (the job has not started and may be queued again).
  Step advance(bool& progressed) {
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
        if (status != -1 || closed) {
          JobResult result;
          result.exit_status = status;
          result.out = out_.text();
          result.err = err_.text();
          done_(std::move(result));
          return Step::kDone;
        }
      }
    }
    return timed_out_or_pending();
  }

  // The job ends without a result.
  void fail(const std::string& description) { done_(JobResult::failed(description)); }
  std::string refusal() const { return std::string(kConnectFailed) + error_text(); }
  RemoteJob take_job() { return std::move(job_); }
  JobQueue::Done take_done() { return std::move(done_); }

 private:
  enum class Phase { kOpening, kStarting, kRunning };

  std::string error_text() const { return error_text_of(s_); }
  bool session_lost() const { return velmora::session_lost(s_); }

  // The failure of the step that just returned an error, in the order of
  // precedence: a lost connection, then the limit, then anything else.
  std::string failure_text() const {
    if (session_lost()) return std::string(kConnectionLost);
    if (Clock::now() >= deadline_) return job_.timeout_text;
    return std::string(kConnectFailed) + error_text();
  }

  Step timed_out_or_pending() {
    if (Clock::now() < deadline_) return Step::kPending;
    return finish_failure(job_.timeout_text);
  }

  Step finish_failure(const std::string& description) {
    fail(description);
    return Step::kDone;
  }

  // Writes what the channel's window takes, then end-of-file. A command that
  // ended without reading all of its input only loses the rest.
  bool write_input(bool& progressed) {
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
  bool read_output(bool& progressed) {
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

  ssh_session s_;
  RemoteJob job_;
  JobQueue::Done done_;
  Channel channel_;
  Clock::time_point deadline_;
  Phase phase_ = Phase::kOpening;
  bool requested_ = false;
  bool input_done_ = false;
  std::size_t written_ = 0;
  CappedOutput out_;
  CappedOutput err_;
};

int drain_wake_fd(socket_t fd, int /*revents*/, void* /*userdata*/) {
  std::uint64_t n = 0;
  [[maybe_unused]] const auto r = ::read(fd, &n, sizeof n);
  return 0;
}

}  // namespace

void SshConnection::serve(JobQueue& queue, std::size_t max_channels, bool until_idle) {
  State& st = *state_;
  ssh_session s = st.s;
  ssh_event event = ssh_event_new();
  if (event == nullptr) {
    queue.fail(std::string(kConnectFailed) + "无法创建事件循环");
    return;
  }
  ssh_set_blocking(s, 0);
  ssh_event_add_session(event, s);
  ssh_event_add_fd(event, queue.wake_fd(), POLLIN, drain_wake_fd, nullptr);

  std::deque<JobQueue::Entry> waiting;
  std::vector<std::unique_ptr<ChannelRun>> running;
  std::size_t cap = std::max<std::size_t>(1, max_channels);
  auto end_all = [&](const std::string& description) {
    for (auto& r : running) r->fail(description);
    running.clear();
    for (auto& e : waiting) e.done(JobResult::failed(description));
    waiting.clear();
  };

  while (true) {
    bool closed = false;
    std::optional<std::string> abandoned;
    queue.take(waiting, closed, abandoned);
    if (abandoned) {
      end_all(*abandoned);
      break;
    }
    if (st.lost()) {
      end_all(std::string(kConnectionLost));
      queue.fail(std::string(kConnectionLost));
      break;
    }
    while (running.size() < cap && !waiting.empty()) {
      JobQueue::Entry e = std::move(waiting.front());
      waiting.pop_front();
      running.push_back(std::make_unique<ChannelRun>(s, std::move(e.done), std::move(e.job)));
    }
    if (running.empty() && waiting.empty() && (closed || until_idle)) break;

    // Passes over the channels until one changes nothing and reads nothing
    // new from the server: a packet that one channel's call took in may
    // belong to a channel looked at before it.
    bool again = true;
    while (again && !st.lost()) {
      const std::uint64_t packets_before = st.received.in_packets;
      bool progressed = false;
      for (std::size_t i = 0; i < running.size();) {
        const ChannelRun::Step step = running[i]->advance(progressed);
        if (step == ChannelRun::Step::kPending) {
          ++i;
          continue;
        }
        std::unique_ptr<ChannelRun> ended = std::move(running[i]);
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
        if (step == ChannelRun::Step::kRefused && !st.lost()) {
          if (!running.empty()) {
            // The server allows fewer channels than we had: run fewer.
            cap = running.size();
            waiting.push_front({ended->take_job(), ended->take_done()});
          } else {
            ended->fail(ended->refusal());
          }
        } else if (step == ChannelRun::Step::kRefused) {
          ended->fail(std::string(kConnectionLost));
        }
        progressed = true;
      }
      again = progressed || st.received.in_packets != packets_before;
      if (progressed && running.size() < cap && !waiting.empty()) break;  // start the next ones first
    }
    if (st.lost() || queue.has_new(false) || (running.size() < cap && !waiting.empty())) continue;
    if (running.empty() && waiting.empty()) {
      // Idle: return when asked to, else sleep until a job is pushed or the
      // queue closes.
      if (until_idle || queue.has_new(true)) continue;
      ::pollfd p{queue.wake_fd(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(kLongestWait.count()));
      drain_wake_fd(queue.wake_fd(), 0, nullptr);
      continue;
    }
    auto nearest = Clock::now() + kLongestWait;
    for (const auto& r : running) nearest = std::min(nearest, r->deadline());
    const auto wait = std::chrono::duration_cast<milliseconds>(nearest - Clock::now());
    if (ssh_event_dopoll(event, static_cast<int>(std::max<long long>(0, wait.count()) + 1)) == SSH_ERROR &&
        !st.lost()) {
      const std::string description = std::string(kConnectFailed) + st.error_text();
      end_all(description);
      queue.fail(description);
      break;
    }
  }
  ssh_event_remove_fd(event, queue.wake_fd());
  ssh_event_remove_session(event, s);
  ssh_event_free(event);
  ssh_set_blocking(s, 1);
}

JobResult SshConnection::run(const RemoteJob& job) {
  JobQueue queue;
  JobResult result = JobResult::failed(std::string(kConnectionLost));
  queue.push(job, [&result](JobResult r) { result = std::move(r); });
  queue.close();
  serve(queue, 1);
  return result;
}

void SshConnection::write_file(const std::string& path, const std::string& content, int mode, bool exclusive,
                               milliseconds step_limit) {
  State& st = *state_;
  ssh_session s = st.s;
  struct SftpFree {
    void operator()(sftp_session p) const {
      if (p != nullptr) sftp_free(p);
    }
  };
  struct FileClose {
    void operator()(sftp_file f) const {
      if (f != nullptr) sftp_close(f);
    }
  };
  const std::string timeout_text = "传输超时";
  auto step = [&] {
    const auto at = Clock::now() + step_limit;
    st.limit(at, timeout_text);
    return at;
  };
  auto at = step();
  std::unique_ptr<sftp_session_struct, SftpFree> sftp(sftp_new(s));
  if (!sftp) st.fail(at, timeout_text, "SFTP 通道打开失败: ");
  at = step();
  if (sftp_init(sftp.get()) != SSH_OK) st.fail(at, timeout_text, "SFTP 初始化失败: ");
  const int flags = O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC);
  at = step();
  std::unique_ptr<sftp_file_struct, FileClose> file(sftp_open(sftp.get(), path.c_str(), flags,
                                                              static_cast<mode_t>(mode)));
  if (!file) st.fail(at, timeout_text, "无法创建远程文件 " + path + ": ");
  std::size_t done = 0;
  while (done < content.size()) {
    at = step();
    const std::size_t len = std::min(kSftpChunk, content.size() - done);
    const ssize_t n = sftp_write(file.get(), content.data() + done, len);
    if (n <= 0) st.fail(at, timeout_text, "写入远程文件 " + path + " 失败: ");
    done += static_cast<std::size_t>(n);
  }
  at = step();
  if (sftp_close(file.release()) != SSH_OK) st.fail(at, timeout_text, "写入远程文件 " + path + " 失败: ");
}

}  // namespace velmora
