#pragma once
// A relay server for tests: a real OpenSSH server (sshd -i, one per
// connection) with real bash and tools, in mount, PID, network, UTS and IPC
// namespaces of its own. /etc, /usr and /var are copy-on-write overlays, so
// scripts may edit system files; commands that would change the machine
// (systemctl, package managers, sysctl writes, timedatectl, firewalls,
// reboot...) are recording stubs at their real paths inside the overlay.
// The test reaches SSH on 127.0.0.1:port(); whatever runs inside sees only
// its own loopback. Needs root (unshare, mount).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace velmora::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `argv` (no shell) with a clean environment and `input` on its
// standard input; kills it by PID when it outlives `limit`.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::seconds limit = std::chrono::seconds(60), const std::string& input = "");

class RelaySimulator {
 public:
  RelaySimulator();
  ~RelaySimulator();
  RelaySimulator(const RelaySimulator&) = delete;
  RelaySimulator& operator=(const RelaySimulator&) = delete;

  // SSH on 127.0.0.1:port() as root with password().
  int port() const;
  const std::string& password() const;
  // The host key the server presents now: "ssh-ed25519 AAAA..." and "SHA256:...".
  std::string host_public_key() const;
  std::string host_key_fingerprint() const;

  // New connections are accepted and then never answered (true), or served.
  void set_silent(bool silent);
  // New connections take `round_trip` longer for every exchange (half of it
  // each way), as over a distant network.
  void set_latency(std::chrono::milliseconds round_trip);
  // Cuts every open connection, as a failing network would.
  void drop_connections();
  // Password logins the server has accepted so far.
  int logins() const;
  // TCP connections accepted so far, answered or not.
  int connections() const;
  // The last process id given out inside the server: two readings tell how
  // many processes were started between them (the later reading starts one).
  long long last_pid() const;
  // A new host key of `type` (ed25519, ecdsa, rsa), as after a reinstall.
  void change_host_key(const std::string& type = "ed25519");

  // A root bash command inside the server (not over SSH).
  ProcessResult run_inside(const std::string& command, const std::string& input = "") const;
  // Files inside the server, by their path there.
  std::string file(const std::string& path) const;  // throws when missing
  bool exists(const std::string& path) const;
  void write_file(const std::string& path, const std::string& content) const;
  std::vector<std::string> list_dir(const std::string& path) const;  // sorted names

  // One entry per call of the stubbed `command`: its arguments joined by spaces.
  std::vector<std::string> stub_calls(const std::string& command) const;
  // Makes `command` a stub (also when it did not exist); `behaviour` is bash
  // run after the call is recorded, with the call's arguments in "$@".
  void add_stub(const std::string& command, const std::string& behaviour = "") const;
  // Makes `command` absent.
  void remove_command(const std::string& command) const;

  // Xray for node services: xray-node-<id> units run the fake Xray of
  // tests/relay/fake_xray.py, which listens on the node's ports.
  void install_xray() const;
  // An installer script that installs that fake Xray.
  static std::string xray_installer();
  // Sets the counter `name` of the Xray process whose statistics port is
  // `stats_port` (a restarted process starts from zero again).
  void set_xray_counter(int stats_port, const std::string& name, long long value) const;
  // Whether the service of node `id` runs.
  bool node_service_active(long long id) const;

  // A self-signed certificate for `domain` where certbot keeps its lineage
  // (/etc/letsencrypt/live/<domain>/fullchain.pem and privkey.pem), valid
  // for `days` more days.
  void install_certificate(const std::string& domain, int days) const;

  // Sets `name` to `value` in the environment of every new SSH session.
  void set_session_environment(const std::string& name, const std::string& value);

  // Serves `content` over HTTP inside the server's network; returns the URL
  // (reachable from inside only), such as http://127.0.0.1/xray/install.sh.
  std::string serve_file_over_http(const std::string& path, const std::string& content);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::test
