#include "remote/ssh_service.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "remote/known_hosts.hpp"
#include "core/utf8.hpp"
#include "security/random.hpp"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kConnectLimit{30};
constexpr seconds kTestCommandLimit{5};
// The clean-up `rm -f` and SFTP transfers have no limit of their own; these
// bounds only keep a thread from waiting forever on a server that stalls.
constexpr seconds kCleanupLimit{120};
constexpr seconds kTransferStepLimit{120};
// A single wait inside the read loop, so the deadline is checked often.
constexpr milliseconds kReadSlice{200};
// Output beyond this is read and dropped, so a flood cannot exhaust memory.
constexpr std::size_t kOutputCap = 8u << 20;
// Larger single SFTP writes kill the channel with libssh 0.10.
constexpr std::size_t kSftpChunk = 32u << 10;

constexpr std::string_view kAuthFailed = "认证失败：用户名或密码错误";
constexpr std::string_view kConnectionLost = "连接丢失";
constexpr std::string_view kConnectTimeout = "连接超时";
constexpr std::string_view kConnectFailed = "连接失败: ";
constexpr std::string_view kHostKeyChanged =
    "服务器主机密钥已改变（与首次连接时记录的密钥不同）；如服务器已重装，请先清除已记录的主机密钥";
constexpr std::string_view kTruncatedNote = "\n[输出超过 8 MiB，其余部分已省略]\n";

// Thrown inside this file only; the public operations turn it into values.
struct SshError {
  std::string description;
};

SshError other_error(std::string_view reason) { return {std::string(kConnectFailed) + std::string(reason)}; }

// A limit for one phase and the text that reports running past it. A
// per-step limit starts again at every blocking step instead of running out
// once for the whole phase.
class Deadline {
 public:
  Deadline(milliseconds span, std::string timeout_text) : span_(span), timeout_text_(std::move(timeout_text)) {}
  static Deadline per_step(milliseconds span, std::string timeout_text) {
    Deadline d(span, std::move(timeout_text));
    d.per_step_ = true;
    return d;
  }
  void step_started() const {
    if (per_step_) at_ = Clock::now() + span_;
  }
  milliseconds remaining() const {
    return std::max(milliseconds{0}, std::chrono::duration_cast<milliseconds>(at_ - Clock::now()));
  }
  bool passed() const { return Clock::now() >= at_; }
  SshError timeout() const { return {timeout_text_}; }

 private:
  milliseconds span_;
  mutable Clock::time_point at_ = Clock::now() + span_;
  std::string timeout_text_;
  bool per_step_ = false;
};

std::string work_timeout_text(int limit_seconds) {
  return "命令执行超时（超过 " + std::to_string(limit_seconds) + " 秒）";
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

struct RemoteRun {
  int exit_status = -1;  // -1: ended by a signal
  std::string out;
  std::string err;
};

std::string random_hex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : security::random_bytes(bytes)) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

void init_libssh_once() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// An authenticated SSH connection, closed when it goes out of scope.
class Session {
 public:
  Session(const SshTarget& t, const std::filesystem::path& known_hosts, const Deadline& d)
      : handle_(ssh_new()), s_(handle_.get()), known_hosts_(known_hosts) {
    if (s_ == nullptr) throw other_error("无法创建 SSH 会话");
    const int port = t.port;
    const int no = 0;
    const std::string kh = known_hosts.string();
    // Without PROCESS_CONFIG=false the machine's ~/.ssh/config would leak in.
    if (ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no) < 0 ||
        ssh_options_set(s_, SSH_OPTIONS_HOST, t.host.c_str()) < 0 ||
        ssh_options_set(s_, SSH_OPTIONS_PORT, &port) < 0 ||
        ssh_options_set(s_, SSH_OPTIONS_USER, t.username.c_str()) < 0 ||
        ssh_options_set(s_, SSH_OPTIONS_KNOWNHOSTS, kh.c_str()) < 0 ||
        ssh_options_set(s_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") < 0) {
      throw other_error(error_text());
    }
    limit(d);
    if (ssh_connect(s_) != SSH_OK) fail(d);
    connected_ = true;
    const bool first_contact = check_host_key();
    limit(d);
    switch (ssh_userauth_password(s_, nullptr, t.password.reveal().c_str())) {
      case SSH_AUTH_SUCCESS:
        break;
      case SSH_AUTH_DENIED:
      case SSH_AUTH_PARTIAL:
        throw SshError{std::string(kAuthFailed)};
      case SSH_AUTH_AGAIN:
        throw d.timeout();
      default:
        fail(d);
    }
    if (first_contact) record_host_key();
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs `command` on a command channel with empty input. Throws SshError on
  // a time-out (the remote process is left alone) or a lost connection.
  RemoteRun run(const std::string& command, const Deadline& d) {
    Channel ch(ssh_channel_new(s_));
    if (ch.get() == nullptr) fail(d);
    limit(d);
    if (ssh_channel_open_session(ch.get()) != SSH_OK) fail(d);
    limit(d);
    if (ssh_channel_request_exec(ch.get(), command.c_str()) != SSH_OK) fail(d);
    // A command that reads its input sees end-of-file instead of waiting.
    if (ssh_channel_send_eof(ch.get()) != SSH_OK) fail(d);

    CappedOutput out;
    CappedOutput err;
    char buf[16384];
    while (true) {
      const milliseconds left = d.remaining();
      if (left.count() == 0) throw d.timeout();
      const int wait_ms = static_cast<int>(std::min(left, kReadSlice).count());
      const int n = ssh_channel_read_timeout(ch.get(), buf, sizeof buf, 0, std::max(1, wait_ms));
      if (n == SSH_ERROR) fail(d);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      // Standard error is drained without waiting, so neither stream can fill
      // the channel window while the other is waited for.
      while (true) {
        const int m = ssh_channel_read_nonblocking(ch.get(), buf, sizeof buf, 1);
        if (m == SSH_ERROR) fail(d);
        if (m <= 0) break;
        err.append(buf, static_cast<std::size_t>(m));
      }
      if (ssh_channel_is_eof(ch.get())) break;
    }
    limit(d);
    const int status = ssh_channel_get_exit_status(ch.get());
    if (status == -1) {
      if (lost()) fail(d);
      // Neither a status nor the channel's close: the command outlived the
      // limit (it may have closed its output streams and kept running).
      if (!ssh_channel_is_closed(ch.get())) throw d.timeout();
    }
    return {status, out.text(), err.text()};
  }

  // Creates (or, unless `exclusive`, truncates) `path` with `content`.
  void write_file(const std::string& path, const std::string& content, int mode, bool exclusive,
                  const Deadline& d) {
    limit(d);
    Sftp sftp(sftp_new(s_));
    if (sftp.get() == nullptr) fail(d, "SFTP 通道打开失败: ");
    limit(d);
    if (sftp_init(sftp.get()) != SSH_OK) fail(d, "SFTP 初始化失败: ");
    const int flags = O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC);
    limit(d);
    File file(sftp_open(sftp.get(), path.c_str(), flags, static_cast<mode_t>(mode)));
    if (file == nullptr) fail(d, "无法创建远程文件 " + path + ": ");
    std::size_t done = 0;
    while (done < content.size()) {
      limit(d);
      const std::size_t len = std::min(kSftpChunk, content.size() - done);
      const ssize_t n = sftp_write(file.get(), content.data() + done, len);
      if (n <= 0) fail(d, "写入远程文件 " + path + " 失败: ");
      done += static_cast<std::size_t>(n);
    }
    limit(d);
    if (sftp_close(file.release()) != SSH_OK) fail(d, "写入远程文件 " + path + " 失败: ");
  }

 private:
  struct ChannelFree {
    void operator()(ssh_channel c) const {
      if (c != nullptr) ssh_channel_free(c);
    }
  };
  struct SftpFree {
    void operator()(sftp_session s) const {
      if (s != nullptr) sftp_free(s);
    }
  };
  struct FileClose {
    void operator()(sftp_file f) const {
      if (f != nullptr) sftp_close(f);
    }
  };
  using Channel = std::unique_ptr<ssh_channel_struct, ChannelFree>;
  using Sftp = std::unique_ptr<sftp_session_struct, SftpFree>;
  using File = std::unique_ptr<sftp_file_struct, FileClose>;

  std::string error_text() const {
    const char* e = ssh_get_error(s_);
    return (e != nullptr && *e != '\0') ? e : "未知错误";
  }

  bool lost() const {
    return connected_ && (!ssh_is_connected(s_) || (ssh_get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0);
  }

  // Each blocking libssh step waits at most what is left of the phase.
  void limit(const Deadline& d) const {
    d.step_started();
    const milliseconds left = d.remaining();
    if (left.count() == 0) throw d.timeout();
    const long sec = static_cast<long>(left.count() / 1000);
    const long usec = static_cast<long>(left.count() % 1000) * 1000;
    ssh_options_set(s_, SSH_OPTIONS_TIMEOUT, &sec);
    ssh_options_set(s_, SSH_OPTIONS_TIMEOUT_USEC, &usec);
  }

  // The failure of the step that just returned an error, in the order of
  // precedence: a lost connection, then a time limit, then anything else.
  [[noreturn]] void fail(const Deadline& d, const std::string& context = {}) const {
    if (lost()) throw SshError{std::string(kConnectionLost)};
    const std::string e = error_text();
    if (d.passed() || e.rfind("Timeout", 0) == 0) throw d.timeout();
    if (context.empty()) throw other_error(e);
    throw SshError{context + e};
  }

  // True when the server is not known yet (trust on first use). A changed
  // key is refused here, before the password is sent.
  bool check_host_key() const {
    std::lock_guard lock(known_hosts_mutex());
    switch (ssh_session_is_known_server(s_)) {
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
    switch (ssh_session_is_known_server(s_)) {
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
    std::filesystem::create_directories(known_hosts_.parent_path(), ec);
    if (ssh_session_update_known_hosts(s_) != SSH_OK) {
      throw other_error("无法记录服务器主机密钥: " + error_text());
    }
  }

  struct SessionFree {
    void operator()(ssh_session s) const {
      ssh_disconnect(s);
      ssh_free(s);
    }
  };
  // Owns the session, also when the constructor throws.
  std::unique_ptr<ssh_session_struct, SessionFree> handle_;
  ssh_session s_;
  std::filesystem::path known_hosts_;
  bool connected_ = false;
};

std::string describe(const std::exception& e) { return std::string(kConnectFailed) + e.what(); }

// Runs `body` and folds every failure into a CommandOutcome.
template <class F>
CommandOutcome as_outcome(F&& body) {
  try {
    return body();
  } catch (const SshError& e) {
    return {false, "", e.description};
  } catch (const std::exception& e) {
    return {false, "", describe(e)};
  } catch (...) {
    return {false, "", std::string(kConnectFailed) + "未知错误"};
  }
}

}  // namespace

SSHService::SSHService(std::filesystem::path known_hosts_file) : known_hosts_(std::move(known_hosts_file)) {
  init_libssh_once();
}

TestResult SSHService::test_connection(const SshTarget& t, int timeout) const {
  const auto start = Clock::now();
  TestResult result;
  try {
    Session session(t, known_hosts_, Deadline(seconds(std::max(1, timeout)), std::string(kConnectTimeout)));
    const RemoteRun run = session.run("echo \"ok\"", Deadline(kTestCommandLimit, std::string(kConnectTimeout)));
    // Latency covers connecting, authenticating and the test command.
    result.latency = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    result.success = run.exit_status == 0;
    result.message = result.success ? "连接成功" : "命令执行失败: " + run.err;
  } catch (const SshError& e) {
    result.success = false;
    result.latency.reset();
    result.message = e.description;
  } catch (const std::exception& e) {
    result.success = false;
    result.latency.reset();
    result.message = describe(e);
  } catch (...) {
    result.success = false;
    result.latency.reset();
    result.message = std::string(kConnectFailed) + "未知错误";
  }
  return result;
}

CommandOutcome SSHService::execute_command(const SshTarget& t, const std::string& command, int timeout) const {
  return as_outcome([&]() -> CommandOutcome {
    Session session(t, known_hosts_, Deadline(kConnectLimit, std::string(kConnectTimeout)));
    const RemoteRun run = session.run(command, Deadline(seconds(std::max(1, timeout)), work_timeout_text(timeout)));
    return {run.exit_status == 0, run.out, run.err};
  });
}

CommandOutcome SSHService::execute_script(const SshTarget& t, const std::string& script_content, int timeout) const {
  return as_outcome([&]() -> CommandOutcome {
    Session session(t, known_hosts_, Deadline(kConnectLimit, std::string(kConnectTimeout)));
    // A file per run: concurrent runs on one server never touch each other's.
    const std::string path = "/tmp/deploy_script_" + random_hex(8) + ".sh";
    // The script's limit covers its upload too, so the remote part as a whole
    // stays within `timeout`.
    const Deadline work(seconds(std::max(1, timeout)), work_timeout_text(timeout));
    session.write_file(path, script_content, 0700, /*exclusive=*/true, work);
    // A time-out or lost connection here leaves the file on the server.
    const RemoteRun run = session.run("chmod +x " + path + " && bash " + path, work);
    session.run("rm -f " + path, Deadline(kCleanupLimit, work_timeout_text(kCleanupLimit.count())));
    return {run.exit_status == 0, run.out, run.err};
  });
}

bool SSHService::upload_file(const SshTarget& t, const std::string& content, const std::string& remote_path) const {
  try {
    Session session(t, known_hosts_, Deadline(kConnectLimit, std::string(kConnectTimeout)));
    // The transfer has no overall limit; each step is bounded so a stalled
    // server cannot hold the thread forever.
    session.write_file(remote_path, content, 0644, /*exclusive=*/false,
                       Deadline::per_step(kTransferStepLimit, "传输超时"));
    return true;
  } catch (...) {
    return false;
  }
}

bool SSHService::forget_host_key(const std::string& host, int port) const {
  try {
    return forget_known_host(known_hosts_, host, port);
  } catch (...) {
    return false;
  }
}

}  // namespace velmora
