// Fleet operations over relay servers far away: N simulated relay servers
// (each a real sshd in namespaces of its own, on loopback) carrying M
// deployed nodes between them (one subscriber on each), every SSH exchange
// delayed by the given round trip. Prints, from one run: one node's sync,
// sync-all one server at a time and with the default parallelism, the
// subscribers' sync-all, both limit checks and a whole interval round, each
// with its time, the SSH logins the servers saw, the panel's CPU time per
// node read, and the processes the servers started per node read; and the
// panel's largest resident size meanwhile.
//
// The simulated servers run on this machine's cores: the CPU they spent
// (the machine's CPU time less the panel's) is printed beside each figure,
// per node read, since it, not the network, bounds a large run here.
//
//   velmora_fleet_bench [servers=10] [nodes=50] [round_trip_ms=100] [sequential=1]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/logging/manager.hpp"
#include "operations/fleet.hpp"
#include "operations/traffic_control.hpp"
#include "storage/models/node.hpp"
#include "storage/models/server.hpp"
#include "storage/repository.hpp"
#include "support/api_client.hpp"
#include "support/relay_simulator.hpp"
#include "support/test_app.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::int64_t created_id(const test::HttpResult& r, const std::string& what) {
  if (r.status != 200) throw std::runtime_error(what + ": " + r.body);
  return r.json()["id"].get<std::int64_t>();
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time of the whole machine, in seconds: the simulated servers share it.
double machine_cpu_seconds() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  return static_cast<double>(user + nice + system + irq + softirq + steal) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// The largest resident size seen while it lives, sampled every 20 ms.
class RssWatch {
 public:
  RssWatch() : thread_([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), rss_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }) {}
  ~RssWatch() {
    stop_ = true;
    thread_.join();
  }
  long peak_mib() const { return peak_ / 1024; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const int servers = argc > 1 ? std::atoi(argv[1]) : 10;
  const int nodes = argc > 2 ? std::atoi(argv[2]) : 50;
  const int round_trip_ms = argc > 3 ? std::atoi(argv[3]) : 100;
  const bool sequential = argc > 4 ? std::atoi(argv[4]) != 0 : true;
  if (servers < 1 || nodes < 1 || round_trip_ms < 0) {
    std::fprintf(stderr, "usage: velmora_fleet_bench [servers] [nodes] [round_trip_ms] [sequential 0|1]\n");
    return 2;
  }

  test::TestApp app;
  test::ApiClient api(app);
  logging::get_logger("traffic_service").set_level(logging::Level::kWarning);
  const std::int64_t customer = created_id(api.post("/api/customers", {{"name", "bench"}}), "customer");
  const std::int64_t proxy = created_id(api.post("/api/socks5", {{"ip", "198.51.100.9"}, {"port", 1080}}), "proxy");

  std::vector<std::unique_ptr<test::RelaySimulator>> sims;
  std::vector<std::int64_t> server_ids;
  for (int i = 0; i < servers; ++i) {
    sims.push_back(std::make_unique<test::RelaySimulator>());
    sims.back()->install_xray();
    server_ids.push_back(created_id(api.post("/api/servers", {{"name", "relay-" + std::to_string(i)},
                                                              {"ip", "127.0.0.1"},
                                                              {"ssh_port", sims.back()->port()},
                                                              {"ssh_password", sims.back()->password()}}),
                                    "server"));
  }

  // Deployed without delay, by at most 8 threads (a server's deployments in
  // turn): more would only starve the simulated servers of CPU.
  const auto deploy_start = Clock::now();
  std::vector<std::thread> deployers;
  std::vector<std::string> failures(servers);
  const int threads = std::min(servers, 8);
  for (int t = 0; t < threads; ++t) {
    deployers.emplace_back([&, t] {
      for (int s = t; s < servers; s += threads) {
        for (int n = s; n < nodes; n += servers) {
          auto r = api.post("/api/nodes/deploy", {{"customer_id", customer},
                                                  {"server_id", server_ids[s]},
                                                  {"socks5_id", proxy},
                                                  {"name", "node-" + std::to_string(n)}});
          if (r.status != 200) {
            failures[s] = r.body;
            continue;
          }
          // One subscriber per node, with a limit, for the subscriber reads.
          auto sub = api.post("/api/subscribers", {{"name", "user-" + std::to_string(n)},
                                                   {"node_id", r.json()["id"]},
                                                   {"traffic_limit", 1'000'000'000}});
          if (sub.status != 200) failures[s] = sub.body;
        }
      }
    });
  }
  for (std::thread& t : deployers) t.join();
  for (const std::string& f : failures)
    if (!f.empty()) {
      std::fprintf(stderr, "deployment failed: %s\n", f.c_str());
      return 1;
    }
  std::printf("deployed %d nodes (one subscriber each) on %d servers in %.0f s\n", nodes, servers,
              std::chrono::duration<double>(Clock::now() - deploy_start).count());

  for (auto& sim : sims) sim->set_latency(std::chrono::milliseconds(round_trip_ms));
  std::printf("added round trip: %d ms per SSH exchange\n\n", round_trip_ms);

  AppContext& ctx = app.context();
  std::ostringstream console;
  const auto parallelism = static_cast<std::size_t>(ctx.settings.FLEET_PARALLELISM);
  auto logins = [&] {
    long total = 0;
    for (auto& sim : sims) total += sim->logins();
    return total;
  };
  // Runs `op` on the panel's loop (long runs outlast the HTTP client's time
  // limit) and prints its figures.
  // Processes started inside the servers since `before` (each reading starts one).
  auto pids = [&] {
    std::vector<long long> last;
    for (auto& sim : sims) last.push_back(sim->last_pid());
    return last;
  };
  auto started_since = [&](const std::vector<long long>& before) {
    const std::vector<long long> after = pids();
    long long started = 0;
    for (std::size_t i = 0; i < after.size(); ++i) started += after[i] - before[i] - 1;
    return started;
  };
  auto measure = [&](const char* what, long reads, auto op) {
    const std::vector<long long> pids_before = pids();
    const long logins_before = logins();
    const double cpu_before = cpu_seconds();
    const double machine_before = machine_cpu_seconds();
    const auto start = Clock::now();
    const std::string outcome = asio::co_spawn(ctx.loop, op(), asio::use_future).get();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_before;
    const double servers_cpu = std::max(0.0, machine_cpu_seconds() - machine_before - cpu);
    const long long started = started_since(pids_before);
    const double per_read = reads > 0 ? 1.0 / static_cast<double>(reads) : 0.0;
    std::printf(
        "%-46s %7.0f ms  logins %4ld  per node read: panel CPU %5.2f ms, servers' CPU %6.1f ms, processes %5.1f  "
        "%s\n",
        what, ms, logins() - logins_before, cpu * 1000 * per_read, servers_cpu * 1000 * per_read,
        static_cast<double>(started) * per_read, outcome.c_str());
  };
  auto counts = [](const operations::SyncCounts& c) {
    return "success " + std::to_string(c.success) + ", failed " + std::to_string(c.failed) + ", skipped " +
           std::to_string(c.skipped);
  };

  RssWatch rss;
  const Node first = db::select<Node>(*ctx.db, "ORDER BY id LIMIT 1").front();
  const Server first_server = *db::find<Server>(*ctx.db, first.server_id);
  measure("one node's sync", 1, [&]() -> awaitable<std::string> {
    const bool ok = co_await operations::sync_node_traffic(*ctx.db, *ctx.relay, console, first_server, first);
    co_return ok ? "ok" : "failed";
  });
  if (sequential)
    measure("node sync-all, one server at a time", nodes, [&]() -> awaitable<std::string> {
      co_return counts(co_await operations::sync_all_nodes_traffic(*ctx.db, *ctx.relay, console, 1));
    });
  // The same fleet runner and connections with a command that costs the
  // servers nothing: what the panel and the network take, without the
  // node scripts' CPU, which here all lands on this machine's cores.
  measure("`true` on every node (fleet runner, no script)", nodes, [&]() -> awaitable<std::string> {
    const std::vector<Node> all = db::select<Node>(*ctx.db, "ORDER BY id");
    std::map<std::int64_t, Server> rows;
    std::vector<std::int64_t> keys;
    for (const Node& n : all) {
      keys.push_back(n.server_id);
      if (!rows.count(n.server_id)) rows.emplace(n.server_id, *db::find<Server>(*ctx.db, n.server_id));
    }
    operations::FleetScope scope("bench", *ctx.relay, nullptr);
    const std::function<awaitable<bool>(std::size_t)> one = [&](std::size_t i) -> awaitable<bool> {
      const CommandOutcome run = co_await scope.links().to(rows.at(keys[i])).command("true", 30);
      co_return run.success;
    };
    const std::vector<bool> ok = co_await operations::for_each_by_server<bool>(scope, keys, one, parallelism);
    co_return "success " + std::to_string(std::count(ok.begin(), ok.end(), true));
  });
  const std::string parallel_title = "node sync-all, " + std::to_string(parallelism) + " servers at a time";
  measure(parallel_title.c_str(), nodes, [&]() -> awaitable<std::string> {
    co_return counts(co_await operations::sync_all_nodes_traffic(*ctx.db, *ctx.relay, console, parallelism));
  });
  measure("subscriber sync-all", nodes, [&]() -> awaitable<std::string> {
    const operations::SubscriberSyncCounts c =
        co_await operations::sync_all_subscribers_traffic(*ctx.db, *ctx.relay, parallelism);
    co_return "success " + std::to_string(c.success) + ", failed " + std::to_string(c.failed);
  });
  // A tenth of the nodes and of the subscribers over their limits: stopped and pushed.
  ctx.db->write([&] {
    int i = 0;
    for (Node& n : db::select<Node>(*ctx.db, "ORDER BY id"))
      if (i++ % 10 == 0) db::update_current<Node>(*ctx.db, n.id, [](Node& row) { row.traffic_limit = 1; row.traffic_total = 2; });
    i = 0;
    for (Subscriber& s : db::select<Subscriber>(*ctx.db, "ORDER BY id"))
      if (i++ % 10 == 5) db::update_current<Subscriber>(*ctx.db, s.id, [](Subscriber& row) { row.traffic_total = 2'000'000'000; });
  });
  measure("node check-limits (a tenth stopped)", 0, [&]() -> awaitable<std::string> {
    const auto stopped = co_await operations::check_and_stop_exceeded_nodes(*ctx.db, *ctx.relay, console, parallelism);
    co_return "stopped " + std::to_string(stopped.size());
  });
  measure("subscriber check-limits (a tenth pushed)", 0, [&]() -> awaitable<std::string> {
    const auto disabled = co_await operations::check_and_disable_subscribers(*ctx.db, *ctx.relay, parallelism);
    co_return "disabled " + std::to_string(disabled.size());
  });
  measure("interval round (reads, checks, one login each)", nodes, [&]() -> awaitable<std::string> {
    const operations::TrafficRound r = co_await operations::run_traffic_round(*ctx.db, *ctx.relay, console, parallelism);
    co_return "nodes " + counts(r.nodes) + "; subscribers success " + std::to_string(r.subscribers.success);
  });
  std::printf("\npanel resident size, largest during the runs: %ld MiB\n", rss.peak_mib());
  return 0;
}
