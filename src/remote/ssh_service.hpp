#pragma once
// The one way to a relay server: password SSH, one connection per operation.
#include <filesystem>
#include <memory>
#include <string>

#include "domain/check_results.hpp"
#include "security/secret.hpp"

namespace velmora {

struct SshTarget {
  std::string host;
  int port = 22;
  std::string username;
  ClearSecret password;
};

// success: the remote exit status was 0. out/err are valid UTF-8 (invalid
// bytes become U+FFFD). On a connection, authentication or time-limit failure:
// success false, out empty, err the failure's description.
struct CommandOutcome {
  bool success = false;
  std::string out;
  std::string err;
};

class SshConnection;

// Blocking: run it off the event loop (offload). Every call opens and closes
// its own connection, so calls may run at the same time from many threads.
// Host keys are pinned per host and port in an OpenSSH known_hosts file: the
// first connection that authenticates records the key; a different key later
// is refused before the password is sent.
class SSHService {
 public:
  explicit SSHService(std::filesystem::path known_hosts_file);

  // Connects (within `timeout` seconds) and runs `echo "ok"` (5 s). Fills
  // success, message and, when the test command ran, latency. Never throws.
  TestResult test_connection(const SshTarget& t, int timeout = 10) const;

  // Connects (30 s) and runs `command` unchanged without a terminal and with
  // empty input; `timeout` seconds bound the whole remote part, however much
  // or little the command prints. Never throws.
  CommandOutcome execute_command(const SshTarget& t, const std::string& command, int timeout = 60) const;

  // Connects (30 s), writes the script to a file of its own,
  // /tmp/deploy_script_<16 hex>.sh (concurrent runs never share one), runs it
  // under bash and removes it, within `timeout` seconds. The script travels
  // on the command's standard input (no SFTP session). After a time-out or a
  // lost connection the file stays on the server until bash ends there.
  // Never throws.
  CommandOutcome execute_script(const SshTarget& t, const std::string& script_content, int timeout = 300) const;

  // Connects (30 s) and creates or truncates `remote_path` with `content`
  // over SFTP. False on any failure. Never throws.
  bool upload_file(const SshTarget& t, const std::string& content, const std::string& remote_path) const;

  // Drops the recorded key of host:port (after the server was reinstalled).
  // True when something was removed. Never throws.
  bool forget_host_key(const std::string& host, int port) const;

  const std::filesystem::path& known_hosts_file() const { return known_hosts_; }

  // An authenticated connection (30 s), host key checked as above, for
  // several commands; see ssh_connection.hpp. Throws SshFailure.
  std::unique_ptr<SshConnection> connect(const SshTarget& t) const;

 private:
  std::filesystem::path known_hosts_;
};

}  // namespace velmora
