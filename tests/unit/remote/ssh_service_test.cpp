/*
 * Drives the SSH service against a simulated server on loopback and checks its results, its error
 * texts, its time limits and the known-hosts file. Each test gets a new fixture with a temporary
 * directory, a simulator and a service. A target built from the simulator's port and password goes
 * into a service call, and the test then compares the returned value with what the simulator or
 * the known-hosts file holds. Failures are expected as returned values, not as exceptions.
 */
#include "remote/ssh_service.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "core/async.hpp"
#include "support/relay_simulator.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kAuthFailed = "认证失败：用户名或密码错误";
// A prefix, unlike the message above: the text after the colon depends on the cause, so tests
// match only the start.
const std::string kConnectFailed = "连接失败: ";

// A search limited to position 0 can only match at the start, so the result is 0 for a match and
// npos otherwise; the rest of the string is not scanned.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A loopback port with nothing listening on it.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, which makes bind pick a free one. The socket never
  // listens, so a connection to that port is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname reads this as the buffer size, then fills in the address with the port the kernel
  // chose.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Hands back the result of f and, through the reference, the time it took. The cast drops
// fractions: 14.9 s becomes 14 and 15.2 s becomes 15, so a check for less than 15 s holds exactly
// when the call took less than that.
template <class F>
auto timed(F&& f, std::chrono::seconds& took) {
  const auto start = Clock::now();
  auto result = f();
  took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  return result;
}

class SshServiceTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::RelaySimulator sim;
  // Declared last because its path needs the directory; destruction runs in reverse, so the
  // service goes before the simulator and the directory. The fixture does not create the "data"
  // folder itself.
  SSHService ssh{dir.path() / "data" / "known_hosts"};

  // Builds a new target on each call, so a test can alter the port, user or password of its copy
  // without affecting later calls.
  SshTarget target() const { return {"127.0.0.1", sim.port(), "root", ClearSecret(sim.password())}; }
  SshTarget with_password(const std::string& password) const {
    SshTarget t = target();
    t.password = ClearSecret(password);
    return t;
  }
  // A file that does not exist reads as empty text, so "nothing recorded" can be checked without
  // caring whether the file was created.
  std::string known_hosts() const {
    const auto p = ssh.known_hosts_file();
    return std::filesystem::exists(p) ? test::read_file(p) : "";
  }
  // The one line expected after a first login. Brackets with a port are the known-hosts notation
  // for a port other than 22. The key is read from the simulator at the time of the call, so after
  // a key change this gives the new line.
  std::string pinned_line() const {
    return "[127.0.0.1]:" + std::to_string(sim.port()) + " " + sim.host_public_key() + "\n";
  }
  // Filters by prefix because /tmp can hold other files too, such as the marker that one of the
  // script tests creates.
  std::vector<std::string> scripts_left() const {
    std::vector<std::string> left;
    for (const auto& name : sim.list_dir("/tmp")) {
      if (starts_with(name, "deploy_script")) left.push_back(name);
    }
    return left;
  }
  // Messages must never carry the password.
  void expect_no_secret(const std::string& text) const {
    EXPECT_EQ(text.find(sim.password()), std::string::npos) << "the password leaked into a message";
  }
};

// ---- test_connection ----

TEST_F(SshServiceTest, TestConnectionSucceedsWithLatencyAndPinsTheKey) {
  const auto r = ssh.test_connection(target());
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "连接成功");
  ASSERT_TRUE(r.latency.has_value());
  // Zero is a valid latency; only a negative or absent one fails.
  EXPECT_GE(*r.latency, 0);
  EXPECT_FALSE(r.region.has_value());
  EXPECT_FALSE(r.extra.has_value());
  EXPECT_EQ(known_hosts(), pinned_line());

  EXPECT_TRUE(ssh.test_connection(target()).success) << "the recorded key is accepted";
  EXPECT_EQ(known_hosts(), pinned_line()) << "recorded once";
}

TEST_F(SshServiceTest, TestConnectionFailureMessages) {
  struct Case {
    const char* what;
    // A function, so the target is built when its case runs and closed_port() picks its port right
    // before the attempt.
    std::function<SshTarget()> make_target;
    bool silent;
    std::function<bool(const std::string&)> message_ok;
  };
  const Case cases[] = {
      {"wrong password", [&] { return with_password("wrong-" + sim.password()); }, false,
       [](const std::string& m) { return m == kAuthFailed; }},
      {"unknown user",
       [&] {
         SshTarget t = target();
         t.username = "nobody-here";
         return t;
       },
       false, [](const std::string& m) { return m == kAuthFailed; }},
      {"refused port",
       [&] {
         SshTarget t = target();
         t.port = closed_port();
         return t;
       },
       false, [](const std::string& m) { return starts_with(m, kConnectFailed) && m.size() > kConnectFailed.size(); }},
      {"host that accepts and says nothing", [&] { return target(); }, true,
       [](const std::string& m) { return m == "连接超时"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set on every pass, so a case does not depend on the mode the previous one left behind.
    sim.set_silent(c.silent);
    std::chrono::seconds took{};
    const auto r = timed([&] { return ssh.test_connection(c.make_target(), 2); }, took);
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(c.message_ok(r.message)) << r.message;
    EXPECT_FALSE(r.latency.has_value());
    EXPECT_LT(took, 15s) << "a 2 s limit must hold";
    expect_no_secret(r.message);
  }
  // This covers the wrong-password cases too, where the server had already shown its key.
  EXPECT_EQ(known_hosts(), "") << "no key is recorded before a login succeeded";
}

TEST_F(SshServiceTest, SilentHostTimesOutWithinTheDefaultLimits) {
  sim.set_silent(true);
  std::chrono::seconds test_took{}, command_took{};
  // Both at once: the limits are 10 s and 30 s.
  auto test = std::async(std::launch::async, [&] {
    return timed([&] { return ssh.test_connection(target()); }, test_took);
  });
  auto command = std::async(std::launch::async, [&] {
    return timed([&] { return ssh.execute_command(target(), "echo never"); }, command_took);
  });
  // get() waits for the thread and makes its writes visible, so both durations may be read only
  // after these two lines. Because the calls overlap, the test takes about as long as the longer
  // limit and not the sum of both.
  const auto t = test.get();
  const auto c = command.get();
  EXPECT_FALSE(t.success);
  EXPECT_EQ(t.message, "连接超时");
  EXPECT_LT(test_took, 20s);
  EXPECT_FALSE(c.success);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "连接超时");
  EXPECT_LT(command_took, 40s);
}

// ---- execute_command ----

TEST_F(SshServiceTest, ExecuteCommandReturnsExitStatusAndBothStreams) {
  // The UTF-8 bytes of U+FFFD, the replacement character expected wherever output is not valid
  // UTF-8.
  const std::string ffd = "\xEF\xBF\xBD";
  struct Case {
    std::string command;
    bool success;
    std::string out;
    std::string err;
  };
  // The less obvious cases: a shell that kills itself fails but keeps its earlier output; cat ends
  // at once because its input is empty; quotes reach the remote shell unchanged, so $HOME in
  // single quotes stays literal. Octal 377 is the single byte FF, and 344 275 are the first two
  // bytes of a three-byte character, which together become one replacement character.
  const Case cases[] = {
      {"echo hi", true, "hi\n", ""},
      {"echo out; echo err >&2; exit 1", false, "out\n", "err\n"},
      {"exit 7", false, "", ""},
      {"echo before; kill -9 $$", false, "before\n", ""},
      {"cat; echo input-was-empty", true, "input-was-empty\n", ""},
      {"printf '%s|' \"a b\" 'c$HOME' \"'q'\"", true, "a b|c$HOME|'q'|", ""},
      {"echo 你好", true, "你好\n", ""},
      {"printf 'a\\377b\\n'; printf '\\344\\275' >&2", true, "a" + ffd + "b\n", ffd},
      {"echo $0 | grep -q bash && echo bash", true, "bash\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto r = ssh.execute_command(target(), c.command);
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(SshServiceTest, ExecuteCommandFailuresAreDescriptions) {
  // This wrong password contains the real one, so a message quoting it would also fail
  // expect_no_secret below.
  const auto wrong = ssh.execute_command(with_password("x" + sim.password()), "echo hi");
  EXPECT_FALSE(wrong.success);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, kAuthFailed);

  SshTarget refused = target();
  refused.port = closed_port();
  const auto r = ssh.execute_command(refused, "echo hi");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(starts_with(r.err, kConnectFailed)) << r.err;
  expect_no_secret(wrong.err + r.err);
}

TEST_F(SshServiceTest, TimeLimitHoldsForSilentAndChattyCommands) {
  // Four ways to outlast the limit: no output, steady output on either stream, and both streams
  // closed while the command goes on. Output every 50 ms must not restart the clock, and closed
  // streams must not count as the end of the command.
  for (const std::string command : {"sleep 60", "while :; do echo tick; sleep 0.05; done",
                                    "while :; do echo tick >&2; sleep 0.05; done", "exec >&- 2>&-; sleep 60"}) {
    SCOPED_TRACE(command);
    std::chrono::seconds took{};
    const auto r = timed([&] { return ssh.execute_command(target(), command, 2); }, took);
    EXPECT_FALSE(r.success);
    // Holds for the loop printing to standard output as well: text received before the time-out is
    // not returned.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("超时"), std::string::npos) << r.err;
    EXPECT_LT(took, 15s);
  }
}

TEST_F(SshServiceTest, MegabytesOfOutputOnBothStreamsArriveWhole) {
  // Interleaved, so neither stream may wait for the other to drain.
  const auto r = ssh.execute_command(
      target(), "for i in $(seq 100); do head -c 30000 /dev/zero | tr '\\0' o; head -c 20000 /dev/zero | tr '\\0' e >&2; done");
  EXPECT_TRUE(r.success);
  // 100 rounds of 30,000 bytes on one stream and 20,000 on the other. Both totals stay below the
  // output cap tested next.
  EXPECT_EQ(r.out, std::string(3'000'000, 'o'));
  EXPECT_EQ(r.err, std::string(2'000'000, 'e'));
}

TEST_F(SshServiceTest, OutputBeyondTheCapIsCutWithANote) {
  // 40,000,000 bytes is far beyond the cap. The "done" on the other stream appears only after the
  // pipeline has ended, so the service must go on reading after it stops keeping data; otherwise
  // the command would block on a full channel.
  const auto r = ssh.execute_command(target(), "head -c 40000000 /dev/zero | tr '\\0' x; echo done >&2");
  EXPECT_TRUE(r.success) << "the command ran to its end";
  EXPECT_EQ(r.err, "done\n");
  // 8 MiB, that is 8,388,608 bytes.
  const std::size_t cap = 8u << 20;
  ASSERT_GT(r.out.size(), cap);
  EXPECT_LT(r.out.size(), cap + 200);
  EXPECT_EQ(r.out.substr(0, cap), std::string(cap, 'x'));
  // The search starts at the cap, so the note has to follow the kept bytes and cannot replace any
  // of them.
  EXPECT_NE(r.out.find("已省略", cap), std::string::npos);
}

// ---- execute_script ----

TEST_F(SshServiceTest, ScriptsRunUnderBashAndAreRemoved) {
  struct Case {
    const char* what;
    std::string script;
    bool success;
    std::string out;
    std::string err;
  };
  // The first line of a script never selects the interpreter: bash treats it as a comment. Arrays
  // prove this for the sh case, as plain sh need not have them, and the python case would fail on
  // its echo line.
  const Case cases[] = {
      {"no first line naming an interpreter", "[[ -n $BASH_VERSION ]] && echo bash\n", true, "bash\n", ""},
      {"sh named on the first line", "#!/bin/sh\narr=(a b)\necho ${arr[1]}\n", true, "b\n", ""},
      {"python named on the first line", "#!/usr/bin/python3\necho still-bash\n", true, "still-bash\n", ""},
      {"non-zero exit", "echo partial\necho broke >&2\nexit 3\n", false, "partial\n", "broke\n"},
      {"large script", "# " + std::string(300'000, 'c') + "\necho big\n", true, "big\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = ssh.execute_script(target(), c.script);
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(scripts_left().empty()) << "the script file is removed after the run";
  }
  // $0 is the path the script was started under, which exposes the naming scheme: a fixed prefix
  // and 16 lower-case hex digits. regex_match has to cover the whole output, newline included.
  const auto own = ssh.execute_script(target(), "echo $0\n");
  EXPECT_TRUE(std::regex_match(own.out, std::regex("/tmp/deploy_script_[0-9a-f]{16}\\.sh\n"))) << own.out;
}

TEST_F(SshServiceTest, ScriptTimeOutLeavesTheFileOnTheServer) {
  std::chrono::seconds took{};
  const auto r = timed([&] { return ssh.execute_script(target(), "sleep 60\n", 2); }, took);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("超时"), std::string::npos) << r.err;
  EXPECT_LT(took, 15s);
  // Exactly one file: a time-out ends the call without the removal that a finished run gets.
  EXPECT_EQ(scripts_left().size(), 1u);
}

TEST_F(SshServiceTest, LostConnectionMidScriptIsReportedAndLeavesTheFile) {
  // The script creates its marker before it sleeps, which tells the test that it is running. The
  // 120 s limit is far off, so the dropped connection and not the limit has to end the call.
  auto run = std::async(std::launch::async, [&] {
    return ssh.execute_script(target(), "touch /tmp/started\nsleep 60\necho finished\n", 120);
  });
  // Bounds the polling, so a script that never starts fails the assertion below instead of hanging
  // the loop.
  const auto give_up = Clock::now() + 30s;
  while (!sim.exists("/tmp/started") && Clock::now() < give_up) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(sim.exists("/tmp/started"));
  sim.drop_connections();
  // 30 s is shorter than the script's 60 s sleep, so a call that returns in time cannot have
  // waited for the script to finish.
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready) << "a lost connection ends the call";
  const auto r = run.get();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "连接丢失");
  EXPECT_EQ(scripts_left().size(), 1u);
}

TEST_F(SshServiceTest, ConcurrentScriptsOnOneServerKeepTheirOwnFiles) {
  // bash reads a script as it goes: had the second upload overwritten the
  // first file during its sleep, the first run would print the second's text.
  auto a = std::async(std::launch::async, [&] { return ssh.execute_script(target(), "sleep 2\necho AAAA\n"); });
  auto b = std::async(std::launch::async, [&] { return ssh.execute_script(target(), "sleep 2\necho BBBBBBBB\n"); });
  const auto ra = a.get();
  const auto rb = b.get();
  EXPECT_TRUE(ra.success);
  EXPECT_EQ(ra.out, "AAAA\n");
  EXPECT_TRUE(rb.success);
  EXPECT_EQ(rb.out, "BBBBBBBB\n");
  EXPECT_TRUE(scripts_left().empty());
}

// ---- upload_file ----

TEST_F(SshServiceTest, UploadWritesTheContentExactly) {
  std::string content = "第一行\n";
  // Numbered lines make a lost, repeated or reordered block visible in the comparison, which equal
  // filler would hide.
  for (int i = 0; content.size() < 300'000; ++i) content += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(ssh.upload_file(target(), content, "/root/upload.txt"));
  EXPECT_EQ(sim.file("/root/upload.txt"), content);
  // Much shorter than the first upload to the same path, so any old bytes left behind it would
  // show.
  ASSERT_TRUE(ssh.upload_file(target(), "short\n", "/root/upload.txt"));
  EXPECT_EQ(sim.file("/root/upload.txt"), "short\n") << "an existing file is truncated";
}

TEST_F(SshServiceTest, UploadFailuresAreFalse) {
  EXPECT_FALSE(ssh.upload_file(with_password("nope"), "x", "/root/a.txt"));
  // The login works here; the failure comes from the remote directory that does not exist.
  EXPECT_FALSE(ssh.upload_file(target(), "x", "/no/such/directory/a.txt"));
  SshTarget refused = target();
  refused.port = closed_port();
  EXPECT_FALSE(ssh.upload_file(refused, "x", "/root/a.txt"));
  EXPECT_FALSE(sim.exists("/root/a.txt"));
}

// ---- host keys ----

TEST_F(SshServiceTest, ChangedHostKeyIsRefusedUntilForgotten) {
  ASSERT_TRUE(ssh.test_connection(target()).success);
  // ed25519 -> ed25519 is a changed key; the others also change the key type.
  for (const std::string type : {"ed25519", "rsa", "ecdsa", "ed25519"}) {
    SCOPED_TRACE(type);
    // Read again each round, because the previous one ended with its own key recorded. Both
    // refused calls below must leave this text as it is.
    const std::string pinned = known_hosts();
    sim.change_host_key(type);

    // A wrong password still gets the host-key answer: the key is checked
    // before the password is sent.
    const auto r = ssh.test_connection(with_password("wrong"));
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(starts_with(r.message, kConnectFailed + "服务器主机密钥已改变")) << r.message;
    EXPECT_FALSE(r.latency.has_value());
    // The password is right this time, so only the host key can stop the command.
    const auto c = ssh.execute_command(target(), "echo should-not-run");
    EXPECT_FALSE(c.success);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, r.message);
    EXPECT_EQ(known_hosts(), pinned) << "the recorded key stays until forgotten";

    EXPECT_TRUE(ssh.forget_host_key("127.0.0.1", sim.port()));
    EXPECT_FALSE(ssh.forget_host_key("127.0.0.1", sim.port())) << "nothing left to forget";
    // Once forgotten, the host counts as new and its present key is accepted at the next login.
    EXPECT_TRUE(ssh.test_connection(target()).success);
    EXPECT_EQ(known_hosts(), pinned_line()) << "the new key is recorded";
  }
}

TEST_F(SshServiceTest, ForgettingKeepsOtherHostsAndPorts) {
  // Near misses for the lookup: the same address on port 22, written without brackets, and the
  // same address on port 1. Neither may be taken for the simulator's entry or removed along with
  // it.
  const std::string others = "127.0.0.1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPort22Entry\n"
                             "[127.0.0.1]:1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPort1Entry\n";
  test::write_file(ssh.known_hosts_file(), others);
  ASSERT_TRUE(ssh.test_connection(target()).success);
  // The new entry goes at the end and the existing lines keep their exact text.
  EXPECT_EQ(known_hosts(), others + pinned_line());
  EXPECT_TRUE(ssh.forget_host_key("127.0.0.1", sim.port()));
  EXPECT_EQ(known_hosts(), others);
}

TEST_F(SshServiceTest, ConcurrentFirstConnectionsRecordTheKeyOnce) {
  std::vector<std::future<CommandOutcome>> runs;
  for (int i = 0; i < 6; ++i) {
    // i is captured by value because the loop changes it while the threads run; a reference would
    // give them wrong numbers.
    runs.push_back(std::async(std::launch::async, [&, i] {
      return ssh.execute_command(target(), "echo run-" + std::to_string(i));
    }));
  }
  for (int i = 0; i < 6; ++i) {
    const auto r = runs[static_cast<std::size_t>(i)].get();
    EXPECT_TRUE(r.success) << r.err;
    EXPECT_EQ(r.out, "run-" + std::to_string(i) + "\n");
  }
  // Six logins may all find the key unknown, yet a second copy of the line would fail this
  // comparison.
  EXPECT_EQ(known_hosts(), pinned_line());
}

// ---- use from the event loop ----

TEST_F(SshServiceTest, EventLoopKeepsRunningWhileACommandWaitsOnThePool) {
  // One thread runs this loop and both coroutines on it, so finished and the tick counter need no
  // lock. Only the blocking SSH call moves to the pool.
  asio::io_context loop;
  asio::thread_pool pool(2);
  bool finished = false;
  int ticks_while_running = 0;
  CommandOutcome outcome;

  auto remote = [&]() -> awaitable<int> {
    auto work = [this] { return ssh.execute_command(target(), "sleep 2; echo done"); };
    outcome = co_await offload(pool, work);
    finished = true;
    co_return 0;
  };
  auto ticker = [&]() -> awaitable<int> {
    asio::steady_timer timer(loop);
    while (!finished) {
      timer.expires_after(50ms);
      co_await timer.async_wait(asio::use_awaitable);
      // Checked again because the command may have finished while the timer was pending. If the
      // call blocked the loop instead, finished would be set before the first tick and the count
      // would stay 0; a free loop has room for about 40 ticks in 2 s.
      if (!finished) ++ticks_while_running;
    }
    co_return 0;
  };
  asio::co_spawn(loop, remote(), asio::detached);
  asio::co_spawn(loop, ticker(), asio::detached);
  // Returns once both coroutines have ended; the ticker stops at its first wake-up after finished
  // is set.
  loop.run();
  pool.join();

  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(outcome.out, "done\n");
  EXPECT_GE(ticks_while_running, 2) << "the loop served other work during the remote command";
}

}  // namespace
}  // namespace velmora
