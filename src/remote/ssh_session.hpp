#pragma once
// Internal to src/remote: the libssh session under an SshConnection, and
// what the parts that drive it share (the clock, the failure texts).
//
// The session is set up by its constructor: options, connect, host key
// check (trust on first use), password, and the key recorded once the
// password was accepted. Blocking: construct and use it off the event loop.
#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "remote/ssh_connection.hpp"

namespace velmora {

using SshClock = std::chrono::steady_clock;

inline constexpr std::string_view kConnectionLost = "连接丢失";
inline constexpr std::string_view kConnectFailed = "连接失败: ";

// The session's own description of its last failure.
std::string error_text_of(ssh_session s);

// The server closed the connection, or the network cut it.
bool session_lost(ssh_session s);

class SshSession {
 public:
  // Within `connect_limit`; running past it is `timeout_text`. Throws
  // SshFailure.
  SshSession(const SshTarget& target, const std::filesystem::path& known_hosts, std::chrono::milliseconds connect_limit,
             const std::string& timeout_text);
  // Nothing waits for the server's goodbye: a stalled server must not hold
  // the thread.
  ~SshSession();
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;

  ssh_session get() const { return s_; }
  bool lost() const { return connected_ && session_lost(s_); }
  std::string error_text() const { return error_text_of(s_); }
  // Packets read from the server so far, on any channel.
  std::uint64_t packets_received() const { return received_.in_packets; }

  // Each blocking libssh step waits at most until `at`; past it, throws
  // SshFailure{timeout_text}.
  void limit(SshClock::time_point at, const std::string& timeout_text) const;

  // Throws the failure of the step that just returned an error, in the
  // order of precedence: a lost connection, then a time limit, then
  // anything else (after `context`, or "连接失败: " without one).
  [[noreturn]] void fail(SshClock::time_point at, const std::string& timeout_text,
                         const std::string& context = {}) const;

 private:
  struct SessionFree {
    void operator()(ssh_session s) const {
      ssh_disconnect(s);
      ssh_free(s);
    }
  };

  void set_options(const SshTarget& target) const;
  void authenticate(const SshTarget& target, SshClock::time_point at, const std::string& timeout_text) const;
  // True when the pinned key is the server's, false when none is pinned
  // yet; throws for another key. Called with the known-hosts lock held.
  bool key_is_pinned() const;
  // True when the server is not known yet (trust on first use). A changed
  // key is refused here, before the password is sent.
  bool first_contact() const;
  void record_host_key() const;

  std::unique_ptr<ssh_session_struct, SessionFree> handle_{ssh_new()};
  ssh_session s_ = handle_.get();
  std::filesystem::path known_hosts_;
  bool connected_ = false;
  ssh_counter_struct received_{};
};

}  // namespace velmora
