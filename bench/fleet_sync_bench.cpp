// Traffic sync-all over a fleet on distant relay servers: N simulated relay
// servers (each a real sshd in namespaces of its own, on loopback) carrying M
// deployed nodes between them, every SSH exchange delayed by the given round
// trip. Prints the time of sync-all one server at a time and with the default
// parallelism, and the counts each run gave.
//
//   velmora_fleet_bench [servers=10] [nodes=50] [round_trip_ms=100]
#include <chrono>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/logging/manager.hpp"
#include "operations/traffic_control.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  const int servers = argc > 1 ? std::atoi(argv[1]) : 10;
  const int nodes = argc > 2 ? std::atoi(argv[2]) : 50;
  const int round_trip_ms = argc > 3 ? std::atoi(argv[3]) : 100;
  if (servers < 1 || nodes < 1 || round_trip_ms < 0) {
    std::fprintf(stderr, "usage: velmora_fleet_bench [servers] [nodes] [round_trip_ms]\n");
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

  // Deployed without delay, one thread per server (a server's deployments in turn).
  const auto deploy_start = Clock::now();
  std::vector<std::thread> deployers;
  std::vector<std::string> failures(servers);
  for (int s = 0; s < servers; ++s) {
    deployers.emplace_back([&, s] {
      for (int n = s; n < nodes; n += servers) {
        auto r = api.post("/api/nodes/deploy", {{"customer_id", customer},
                                                {"server_id", server_ids[s]},
                                                {"socks5_id", proxy},
                                                {"name", "node-" + std::to_string(n)}});
        if (r.status != 200) failures[s] = r.body;
      }
    });
  }
  for (std::thread& t : deployers) t.join();
  for (const std::string& f : failures)
    if (!f.empty()) {
      std::fprintf(stderr, "deployment failed: %s\n", f.c_str());
      return 1;
    }
  std::printf("deployed %d nodes on %d servers in %.0f s\n", nodes, servers,
              std::chrono::duration<double>(Clock::now() - deploy_start).count());

  for (auto& sim : sims) sim->set_latency(std::chrono::milliseconds(round_trip_ms));
  std::printf("added round trip: %d ms per SSH exchange\n", round_trip_ms);

  // The route's own operation on the panel's loop (a sequential run outlasts
  // the HTTP client's time limit).
  AppContext& ctx = app.context();
  std::ostringstream console;
  for (const int parallelism : {1, static_cast<int>(ctx.settings.FLEET_PARALLELISM)}) {
    const auto start = Clock::now();
    const operations::SyncCounts c =
        asio::co_spawn(ctx.loop,
                       operations::sync_all_nodes_traffic(*ctx.db, *ctx.relay, console,
                                                          static_cast<std::size_t>(parallelism)),
                       asio::use_future)
            .get();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("sync-all, %s (parallelism %d): %.0f ms, success %lld, failed %lld, skipped %lld\n",
                parallelism == 1 ? "sequential" : "parallel", parallelism, seconds * 1000,
                static_cast<long long>(c.success), static_cast<long long>(c.failed),
                static_cast<long long>(c.skipped));
  }
  return 0;
}
