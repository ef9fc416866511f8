/*
 * Offers whole operations on a server as single calls: each opens a connection, runs a command or
 * script or writes a file, and drops the connection on return. Failures come up as exceptions or
 * inside a JobResult and are folded into the returned outcome, test result or false. connect()
 * differs: it hands the open connection to the caller and lets SshFailure through. The object's
 * one piece of state is the known-hosts path, which its methods do not change.
 */
#include "remote/ssh_service.hpp"

#include <libssh/libssh.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "remote/known_hosts.hpp"
#include "remote/ssh_connection.hpp"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kConnectLimit{30};
constexpr seconds kTestCommandLimit{5};
// An SFTP transfer has no limit of its own; this bound on each step only
// keeps a thread from waiting forever on a server that stalls.
constexpr seconds kTransferStepLimit{120};

constexpr std::string_view kConnectTimeout = "连接超时";
constexpr std::string_view kConnectFailed = "连接失败: ";

// Services may be constructed on several threads at once; call_once lets one of them initialise
// libssh while the others wait for it to finish.
void init_libssh_once() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

std::string describe(const std::exception& e) { return std::string(kConnectFailed) + e.what(); }

// Runs `body` and folds every failure into a CommandOutcome.
template <class F>
CommandOutcome as_outcome(F&& body) {
  // SshFailure does not derive from std::exception, so it needs a handler of its own. Its
  // description is ready to report, while other exceptions get the "连接失败: " prefix from
  // describe().
  try {
    return body();
  } catch (const SshFailure& e) {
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

std::unique_ptr<SshConnection> SSHService::connect(const SshTarget& t) const {
  return std::make_unique<SshConnection>(t, known_hosts_, kConnectLimit, std::string(kConnectTimeout));
}

TestResult SSHService::test_connection(const SshTarget& t, int timeout) const {
  const auto start = Clock::now();
  TestResult result;
  try {
    // A timeout of 0 or less becomes 1 second, as a deadline already reached would fail before
    // connecting. It bounds the set-up alone; the probe has its own 5 seconds.
    SshConnection connection(t, known_hosts_, seconds(std::max(1, timeout)), std::string(kConnectTimeout));
    RemoteJob probe = command_job("echo \"ok\"", static_cast<int>(kTestCommandLimit.count()));
    // A probe that runs out of time is reported with the same text as a connection that does.
    probe.timeout_text = kConnectTimeout;
    const JobResult run = connection.run(probe);
    // Thrown into the handler below, so a probe that did not finish is reported like a failed
    // connection, without a latency.
    if (run.failure) throw SshFailure{*run.failure};
    // Latency covers connecting, authenticating and the test command.
    result.latency = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    // A command that ran but ended with another status, or by a signal (-1), keeps its latency and
    // reports its error output.
    result.success = run.exit_status == 0;
    result.message = result.success ? "连接成功" : "命令执行失败: " + run.err;
  } catch (const SshFailure& e) {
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
  // The temporary connection lives until the outcome has been built, then disconnects. The two
  // limits add up: with a timeout of 60, connecting may take 30 seconds and the command 60 more.
  return as_outcome([&] { return connect(t)->run(command_job(command, timeout)).outcome(); });
}

CommandOutcome SSHService::execute_script(const SshTarget& t, const std::string& script_content, int timeout) const {
  return as_outcome([&] { return connect(t)->run(script_job(script_content, timeout)).outcome(); });
}

bool SSHService::upload_file(const SshTarget& t, const std::string& content, const std::string& remote_path) const {
  try {
    // The limit holds for each SFTP step, so a large file may take much longer than 120 seconds in
    // all.
    connect(t)->write_file(remote_path, content, 0644, /*exclusive=*/false, kTransferStepLimit);
    return true;
  } catch (...) {
    return false;
  }
}

// False means either that no key was recorded or that the file could not be processed.
bool SSHService::forget_host_key(const std::string& host, int port) const {
  try {
    return forget_known_host(known_hosts_, host, port);
  } catch (...) {
    return false;
  }
}

}  // namespace velmora
