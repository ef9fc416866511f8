// Several commands over one SSH connection, side by side on channels of their
// own, against the relay simulator's real sshd.
#include "remote/ssh_connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "support/relay_simulator.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Every test gets its own simulator and known_hosts directory, so no host key carries over. dir
// has to be declared before ssh, which is initialised from its path.
class SshConnectionTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::RelaySimulator sim;
  SSHService ssh{dir.path() / "known_hosts"};

  SshTarget target() const { return {"127.0.0.1", sim.port(), "root", ClearSecret(sim.password())}; }

  // Pushes every job, closes the queue and serves it; results in job order.
  std::vector<JobResult> serve_all(SshConnection& c, const std::vector<RemoteJob>& jobs) {
    // Jobs may finish in any order, so each callback writes to the slot of its own job. The vector
    // is sized beforehand and does not move, and no two callbacks share a slot.
    JobQueue queue;
    std::vector<JobResult> results(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) queue.push(jobs[i], [&results, i](JobResult r) { results[i] = std::move(r); });
    queue.close();
    c.serve(queue);
    return results;
  }
};

TEST_F(SshConnectionTest, JobsRunSideBySideOnOneLoginUpToTenChannels) {
  sim.run_inside("mkdir -p /tmp/started");
  // Each job counts the jobs that have started, waiting (up to 20 s) until
  // ten have: run one after another, the first would see only itself.
  std::vector<RemoteJob> jobs;
  // Twelve jobs are two more than the ten channels, so the last two have to wait for a channel to
  // come free.
  for (int i = 0; i < 12; ++i)
    jobs.push_back(command_job("touch /tmp/started/" + std::to_string(i) +
                                   "; for _ in $(seq 200); do [ $(ls /tmp/started | wc -l) -ge 10 ] && break; sleep 0.1; "
                                   "done; ls /tmp/started | wc -l; echo job" + std::to_string(i) + " >&2",
                               60));
  // Logins are compared as a difference, so that earlier ones do not count.
  const int logins = sim.logins();
  auto c = ssh.connect(target());
  const std::vector<JobResult> results = serve_all(*c, jobs);
  EXPECT_EQ(sim.logins() - logins, 1);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    // The failure text is dereferenced only when the expectation fails, which is exactly when it
    // holds a value.
    EXPECT_FALSE(results[i].failure.has_value()) << *results[i].failure;
    EXPECT_EQ(results[i].exit_status, 0);
    EXPECT_EQ(results[i].err, "job" + std::to_string(i) + "\n") << "each job keeps its own output";
    EXPECT_GE(std::stoi(results[i].out), 10) << "ten ran at once";
  }
}

TEST_F(SshConnectionTest, EachJobKeepsItsOwnLimitAndOutcome) {
  auto c = ssh.connect(target());
  const std::vector<JobResult> r = serve_all(
      *c, {command_job("sleep 30", 1), command_job("echo fine; exit 0", 10), command_job("echo out; echo err >&2; exit 3", 10),
           script_job("read -r line; echo \"read: [$line]\"\necho \"$0\"\n", 10), command_job("kill -9 $$", 10)});
  // A sleep of 30 seconds against a limit of 1 second. The other four jobs must be unaffected by
  // this timeout.
  ASSERT_TRUE(r[0].failure.has_value());
  EXPECT_EQ(*r[0].failure, "命令执行超时（超过 1 秒）");
  EXPECT_EQ(r[0].outcome().success, false);
  EXPECT_EQ(r[1].outcome().out, "fine\n");
  EXPECT_TRUE(r[1].outcome().success);
  // A non-zero exit is not a failure in this sense: the job ran, and its status and both outputs
  // are kept.
  EXPECT_EQ(r[2].exit_status, 3);
  EXPECT_EQ(r[2].out, "out\n");
  EXPECT_EQ(r[2].err, "err\n");
  // A script reads end-of-file, not its own text, from its standard input.
  EXPECT_EQ(r[3].out.substr(0, r[3].out.find('\n')), "read: []");
  // The script prints its own path as the second line, which starts one character after the first
  // line feed.
  EXPECT_EQ(r[3].out.find("/tmp/deploy_script_"), r[3].out.find('\n') + 1);
  EXPECT_FALSE(r[4].failure.has_value());
  EXPECT_EQ(r[4].exit_status, -1) << "ended by a signal";
  EXPECT_FALSE(r[4].outcome().success);

  // The connection serves later queues too.
  const std::vector<JobResult> again = serve_all(*c, {command_job("echo again", 10)});
  EXPECT_EQ(again[0].out, "again\n");
}

TEST_F(SshConnectionTest, ALostConnectionEndsEveryJobAndTheQueue) {
  auto c = ssh.connect(target());
  JobQueue queue;
  std::mutex m;
  std::vector<std::string> failures;
  // The callback locks because it may be called from a thread other than the test's, and all jobs
  // append to one vector.
  auto note = [&](JobResult r) {
    std::lock_guard lock(m);
    failures.push_back(r.failure.value_or("(ran)"));
  };
  for (int i = 0; i < 12; ++i) queue.push(command_job("touch /tmp/run" + std::to_string(i) + "; sleep 30", 60), note);
  queue.close();
  // serve blocks until the queue is finished, so it runs on another thread while this one cuts the
  // connection.
  auto served = std::async(std::launch::async, [&] { c->serve(queue); });
  // Waits up to 10 seconds for the first job to start; otherwise the connection might be dropped
  // before anything was running.
  for (int i = 0; i < 200 && !sim.exists("/tmp/run0"); ++i) std::this_thread::sleep_for(50ms);
  sim.drop_connections();
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  // Read without the lock because serve has returned by now. All twelve entries must be the same,
  // whether the job had a channel or was still queued.
  EXPECT_EQ(failures, std::vector<std::string>(12, "连接丢失")) << "running and queued jobs alike";
  EXPECT_TRUE(c->lost());
  bool told = false;
  // told is read right after push, so the callback has to run within the call itself, though
  // nothing serves the queue any more.
  queue.push(command_job("true", 5), [&](JobResult r) { told = r.failure == "连接丢失"; });
  EXPECT_TRUE(told) << "a job pushed later fails at once";
}

}  // namespace
}  // namespace velmora
