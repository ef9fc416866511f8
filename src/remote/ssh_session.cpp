/*
 * Brings a libssh session from creation to an authenticated state and turns libssh errors into
 * SshFailure. The order is fixed: options, connect, host key check, password, then recording a new
 * key. One deadline spans connecting and authenticating; limit() hands libssh the time left before
 * a step, and fail() sorts out the error after it. Reads and writes of the known-hosts file here
 * happen under a shared mutex, because sessions may be set up side by side.
 */
#include "remote/ssh_session.hpp"

#include <mutex>
#include <system_error>

#include "remote/known_hosts.hpp"

namespace velmora {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kAuthFailed = "认证失败：用户名或密码错误";
constexpr std::string_view kHostKeyChanged =
    "服务器主机密钥已改变（与首次连接时记录的密钥不同）；如服务器已重装，请先清除已记录的主机密钥";

SshFailure other_error(std::string_view reason) { return {std::string(kConnectFailed) + std::string(reason)}; }

}  // namespace

std::string error_text_of(ssh_session s) {
  const char* e = ssh_get_error(s);
  return (e != nullptr && *e != '\0') ? e : "未知错误";
}

bool session_lost(ssh_session s) {
  return !ssh_is_connected(s) || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

SshSession::SshSession(const SshTarget& t, const std::filesystem::path& known_hosts, milliseconds connect_limit,
                       const std::string& timeout_text)
    : known_hosts_(known_hosts) {
  if (s_ == nullptr) throw other_error("无法创建 SSH 会话");
  const auto at = SshClock::now() + connect_limit;
  set_options(t);
  limit(at, timeout_text);
  if (ssh_connect(s_) != SSH_OK) fail(at, timeout_text);
  // Set only after a successful connect: until then lost() stays false, so fail() reports why
  // connecting failed instead of a lost connection.
  connected_ = true;
  // Has to come before authenticate(): a changed key throws here, while the password is still
  // unsent.
  const bool unknown = first_contact();
  authenticate(t, at, timeout_text);
  // Waits for the accepted password, so a server that refuses the login leaves no key behind.
  if (unknown) record_host_key();
  // Counting starts here, so packets of the set-up are left out. libssh keeps the address of
  // received_, which therefore has to stay in place as long as the session.
  ssh_set_counters(s_, nullptr, &received_);
}

SshSession::~SshSession() {
  // Runs before handle_ is destroyed, so the disconnect in its deleter already finds the session
  // non-blocking.
  if (s_ != nullptr) ssh_set_blocking(s_, 0);
}

// The given file alone decides which keys are known: the machine's global list is replaced by
// /dev/null. One refused option ends the set-up.
void SshSession::set_options(const SshTarget& t) const {
  const int port = t.port;
  const int no = 0;
  const std::string kh = known_hosts_.string();
  // Without PROCESS_CONFIG=false the machine's ~/.ssh/config would leak in.
  if (ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no) < 0 ||
      ssh_options_set(s_, SSH_OPTIONS_HOST, t.host.c_str()) < 0 || ssh_options_set(s_, SSH_OPTIONS_PORT, &port) < 0 ||
      ssh_options_set(s_, SSH_OPTIONS_USER, t.username.c_str()) < 0 ||
      ssh_options_set(s_, SSH_OPTIONS_KNOWNHOSTS, kh.c_str()) < 0 ||
      ssh_options_set(s_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") < 0) {
    throw other_error(error_text());
  }
}

void SshSession::authenticate(const SshTarget& t, SshClock::time_point at, const std::string& timeout_text) const {
  limit(at, timeout_text);
  // A partial success means the server wants a further method; since only a password is offered,
  // it counts as a refusal.
  switch (ssh_userauth_password(s_, nullptr, t.password.reveal().c_str())) {
    case SSH_AUTH_SUCCESS:
      return;
    case SSH_AUTH_DENIED:
    case SSH_AUTH_PARTIAL:
      throw SshFailure{std::string(kAuthFailed)};
    case SSH_AUTH_AGAIN:
      throw SshFailure{timeout_text};
    default:
      fail(at, timeout_text);
  }
}

// The time left is split for libssh's two options: 2500 ms becomes 2 s and 500000 µs. Less than a
// whole millisecond rounds down to 0 and throws, so a zero time-out is never set.
void SshSession::limit(SshClock::time_point at, const std::string& timeout_text) const {
  const auto left = std::chrono::duration_cast<milliseconds>(at - SshClock::now());
  if (left.count() <= 0) throw SshFailure{timeout_text};
  const long sec = static_cast<long>(left.count() / 1000);
  const long usec = static_cast<long>(left.count() % 1000) * 1000;
  ssh_options_set(s_, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(s_, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

void SshSession::fail(SshClock::time_point at, const std::string& timeout_text, const std::string& context) const {
  if (lost()) throw SshFailure{std::string(kConnectionLost)};
  const std::string e = error_text();
  // The text is checked too, because limit() rounds down to milliseconds and libssh can give up
  // just before the deadline.
  if (SshClock::now() >= at || e.rfind("Timeout", 0) == 0) throw SshFailure{timeout_text};
  if (context.empty()) throw other_error(e);
  throw SshFailure{context + e};
}

// A key of another type than the recorded one is refused like a changed key. Errors while checking
// also throw, so they never pass for a first contact.
bool SshSession::key_is_pinned() const {
  switch (ssh_session_is_known_server(s_)) {
    case SSH_KNOWN_HOSTS_OK:
      return true;
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return false;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      throw other_error(kHostKeyChanged);
    default:
      throw other_error("无法核对服务器主机密钥: " + error_text());
  }
}

// The lock is released before authentication, so a slow login does not hold up other sessions.
bool SshSession::first_contact() const {
  std::lock_guard lock(known_hosts_mutex());
  return !key_is_pinned();
}

// Checked again under the lock: a parallel first connection may have
// recorded the key meanwhile.
void SshSession::record_host_key() const {
  std::lock_guard lock(known_hosts_mutex());
  // If a parallel connection recorded the same key, nothing is left to do; if it recorded a
  // different one, this throws.
  if (key_is_pinned()) return;
  std::error_code ec;
  // The error code is ignored on purpose: what counts is whether the update below can write the
  // file.
  std::filesystem::create_directories(known_hosts_.parent_path(), ec);
  if (ssh_session_update_known_hosts(s_) != SSH_OK) {
    throw other_error("无法记录服务器主机密钥: " + error_text());
  }
}

}  // namespace velmora
