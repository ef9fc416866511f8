// Fleet operations reach each relay server over one SSH connection and run
// that server's nodes side by side on it; a server that fails mid-operation
// fails only its own nodes. Real HTTP, relay simulators with a fake Xray.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/logging/manager.hpp"
#include "provisioning/xray_config.hpp"
#include "security/secrets.hpp"
#include "storage/models/node.hpp"
#include "storage/repository.hpp"
#include "support/api_client.hpp"
#include "support/relay_simulator.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::ApiClient;
using test::RelaySimulator;
using test::TestApp;
using namespace std::chrono_literals;

// Registers simulated relays as servers through the HTTP API, deploys nodes to them, plants
// traffic counters, then checks what a bulk request changed and how many SSH logins it cost. The
// fixture holds the running app plus one customer and one proxy that its nodes share. Tests
// declare their simulators before it, so the app is destroyed while they still exist. State
// carries on within a test: totals stored by one sync decide what the next limit check does, so
// the steps cannot be reordered.
struct Fleet {
  explicit Fleet(Environment env = {}) : app(std::move(env)) {}

  // Declaration order matters: the client binds to app, and the customer and proxy are created
  // through that client while the members initialise.
  TestApp app;
  ApiClient api{app};
  Database& db = *app.context().db;
  std::int64_t customer = api.create("/api/customers", {{"name", "客户"}});
  std::int64_t proxy = api.create("/api/socks5", {{"ip", "198.51.100.9"}, {"port", 1080}});

  // Xray goes onto the simulator first, so nodes can be deployed as soon as the server is
  // registered. Servers share the loopback address and differ by SSH port.
  std::int64_t add_server(const RelaySimulator& sim) {
    sim.install_xray();
    return api.create("/api/servers",
                      {{"name", "relay"}, {"ip", "127.0.0.1"}, {"ssh_port", sim.port()}, {"ssh_password", sim.password()}});
  }
  // Ids come back in deployment order, which lets tests address a node by index. A refused deploy
  // throws, because gtest's ASSERT macros cannot be used in a function that returns a value.
  std::vector<std::int64_t> deploy(std::int64_t server, int count) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < count; ++i) {
      auto r = api.post("/api/nodes/deploy", {{"customer_id", customer}, {"server_id", server}, {"socks5_id", proxy}});
      if (r.status != 200) throw std::runtime_error("deploy: " + r.body);
      ids.push_back(r.json()["id"].get<std::int64_t>());
    }
    return ids;
  }
  // The port is read from the node's stored configuration, which has to be unsealed with the app's
  // own key. The node must exist and have a configuration, as both are dereferenced unchecked.
  int stats_port(std::int64_t node) {
    Node n = *db::find<Node>(db, node);
    return stats_port_of(security::unseal(app.context().settings.ENCRYPTION_KEY, *n.config_json).reveal());
  }
  // Values are running counters, not increments: going from 20/20 to 50/50 moves a synced total
  // from 40 to 100, adding 60.
  void set_counters(const RelaySimulator& sim, std::int64_t node, long long up, long long down) {
    sim.set_xray_counter(stats_port(node), "inbound>>>vless-in>>>traffic>>>uplink", up);
    sim.set_xray_counter(stats_port(node), "inbound>>>vless-in>>>traffic>>>downlink", down);
  }
  void set_user_counters(const RelaySimulator& sim, std::int64_t node, std::int64_t subscriber, long long up,
                         long long down) {
    // Subscriber 7 on node 3 becomes "user>>>sub_7@node_3>>>traffic>>>uplink", so the same
    // subscriber on another node would have a separate counter.
    const std::string user = "user>>>sub_" + std::to_string(subscriber) + "@node_" + std::to_string(node) + ">>>traffic>>>";
    sim.set_xray_counter(stats_port(node), user + "uplink", up);
    sim.set_xray_counter(stats_port(node), user + "downlink", down);
  }
  json node(std::int64_t id) { return api.get("/api/nodes/" + std::to_string(id)).json(); }
  json subscriber(std::int64_t id) { return api.get("/api/subscribers/" + std::to_string(id)).json(); }
  json post(const std::string& path) { return api.post(path).json(); }
  // The parameter hides the member function of the same name, hence the explicit this.
  long long total(std::int64_t node) { return this->node(node)["traffic_total"].get<long long>(); }
};

// The logins each simulator accepted while `operation` ran.
template <class F>
std::vector<int> logins_during(const std::vector<const RelaySimulator*>& sims, F&& operation) {
  // Logins from setup are already in these counts, so subtracting them leaves the operation's own.
  // It must have finished when it returns, or later logins would be missed. Results follow the
  // order of sims.
  std::vector<int> before;
  for (const RelaySimulator* s : sims) before.push_back(s->logins());
  operation();
  std::vector<int> delta;
  for (std::size_t i = 0; i < sims.size(); ++i) delta.push_back(sims[i]->logins() - before[i]);
  return delta;
}

// The log belongs to the process and may hold rounds from earlier apps, so callers compare two
// readings instead of using the count itself.
int interval_rounds() {
  int rounds = 0;
  for (const auto& line : logging::get_log_manager().read_log_file("app.log", 5000))
    if (line.find("定时流量检查: ") != std::string::npos) ++rounds;
  return rounds;
}

bool logged(const std::string& text) {
  for (const auto& line : logging::get_log_manager().read_log_file("app.log", 2000))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST(FleetLinks, EachFleetOperationLogsInOncePerServer) {
  RelaySimulator a, b;
  Fleet f;
  const std::vector<std::int64_t> on_a = f.deploy(f.add_server(a), 12);  // more than the 10 channels a server allows
  const std::vector<std::int64_t> on_b = f.deploy(f.add_server(b), 2);
  // Distinct values reveal a result stored on the wrong node: index 4 gets 104 up and 1 down, so
  // its total must be 105.
  for (std::size_t i = 0; i < on_a.size(); ++i) f.set_counters(a, on_a[i], 100 + i, 1);
  for (std::size_t i = 0; i < on_b.size(); ++i) f.set_counters(b, on_b[i], 200 + i, 2);
  const std::vector<const RelaySimulator*> sims{&a, &b};

  json synced;
  EXPECT_EQ(logins_during(sims, [&] { synced = f.post("/api/nodes/traffic/sync-all"); }), (std::vector<int>{1, 1}));
  EXPECT_EQ(synced["success"], 14) << synced;
  for (std::size_t i = 0; i < on_a.size(); ++i) EXPECT_EQ(f.total(on_a[i]), 101 + static_cast<long long>(i));
  for (std::size_t i = 0; i < on_b.size(); ++i) EXPECT_EQ(f.total(on_b[i]), 202 + static_cast<long long>(i));

  // Three nodes of a over their limit: stopped over one connection.
  for (int i : {1, 4, 11}) f.api.put("/api/nodes/" + std::to_string(on_a[i]) + "/settings", {{"traffic_limit", 50}});
  json checked;
  // Stored totals 102, 105 and 112 exceed the limit of 50. Server b has nothing to stop, so it is
  // not contacted at all.
  EXPECT_EQ(logins_during(sims, [&] { checked = f.post("/api/nodes/check-limits"); }), (std::vector<int>{1, 0}));
  EXPECT_EQ(checked["stopped_nodes"], json({on_a[1], on_a[4], on_a[11]}));
  for (int i : {1, 4, 11}) EXPECT_FALSE(a.node_service_active(on_a[i]));
  EXPECT_TRUE(a.node_service_active(on_a[0]));

  json restarted;
  // The restart covers the three stopped nodes and leaves running ones alone, which is why b again
  // sees no login.
  EXPECT_EQ(logins_during(sims, [&] { restarted = f.post("/api/nodes/restart-all"); }), (std::vector<int>{1, 0}));
  EXPECT_EQ(restarted["success"], 3);
  for (int i : {1, 4, 11}) EXPECT_TRUE(a.node_service_active(on_a[i]));

  json restored;
  // All 14 restores fail, yet both servers are logged into, once for the whole batch rather than
  // once per failed node.
  EXPECT_EQ(logins_during(sims, [&] { restored = f.post("/api/nodes/restore-all-config"); }), (std::vector<int>{1, 1}));
  EXPECT_EQ(restored["failed"], 14) << "no node has a backup yet, and each says so";
  // rfind with position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(restored["failed_nodes"][0]["error"].get<std::string>().rfind("恢复失败: ", 0), 0u);

  // Subscribers on two nodes of a and one of b: reads and pushes, once per server.
  const std::int64_t s1 = f.api.create("/api/subscribers", {{"name", "甲"}, {"node_id", on_a[0]}, {"traffic_limit", 1000}});
  const std::int64_t s2 = f.api.create("/api/subscribers", {{"name", "乙"}, {"node_id", on_a[2]}, {"traffic_limit", 1000}});
  const std::int64_t s3 = f.api.create("/api/subscribers", {{"name", "丙"}, {"node_id", on_b[0]}});
  // Only s1 passes its limit, with 1400 against 1000. s2 stays at 30, and s3 has no limit, so the
  // later check has one subscriber to disable and needs server a alone.
  f.set_user_counters(a, on_a[0], s1, 700, 700);
  f.set_user_counters(a, on_a[2], s2, 10, 20);
  f.set_user_counters(b, on_b[0], s3, 5, 5);
  json subs;
  EXPECT_EQ(logins_during(sims, [&] { subs = f.post("/api/subscribers/traffic/sync-all"); }), (std::vector<int>{1, 1}));
  EXPECT_EQ(subs["success"], 3) << subs;
  EXPECT_EQ(f.subscriber(s1)["traffic_total"], 1400);
  EXPECT_EQ(f.subscriber(s2)["traffic_total"], 30);
  EXPECT_EQ(f.subscriber(s3)["traffic_total"], 10);
  json disabled;
  EXPECT_EQ(logins_during(sims, [&] { disabled = f.post("/api/subscribers/check-limits"); }), (std::vector<int>{1, 0}));
  EXPECT_NE(disabled.dump().find(std::to_string(s1)), std::string::npos) << disabled;
  EXPECT_EQ(f.subscriber(s1)["status"], "traffic_exceeded");
  EXPECT_EQ(a.file("/etc/xray/config_" + std::to_string(on_a[0]) + ".json").find(f.subscriber(s1)["uuid"].get<std::string>()),
            std::string::npos)
      << "the push over the shared connection took the subscriber off the node";
}

TEST(FleetLinks, AServerThatFailsMidOperationFailsOnlyItsOwnNodes) {
  RelaySimulator a, b;
  Fleet f;
  const std::int64_t server_a = f.add_server(a);
  const std::vector<std::int64_t> on_a = f.deploy(server_a, 2);
  const std::vector<std::int64_t> on_b = f.deploy(f.add_server(b), 2);
  for (std::int64_t id : on_a) f.set_counters(a, id, 10, 10);
  for (std::int64_t id : on_b) f.set_counters(b, id, 20, 20);
  // Compared as a whole object after three different failures, so an extra or missing field in the
  // reply fails the test too.
  const json both_failed_on_a = {{"message", "同步完成: 成功 2 个, 失败 2 个, 跳过 0 个"}, {"success", 2}, {"failed", 2}, {"skipped", 0}};

  // A changed host key refuses that server only.
  a.change_host_key();
  EXPECT_EQ(f.post("/api/nodes/traffic/sync-all"), both_failed_on_a);
  EXPECT_TRUE(logged("主机密钥已改变"));
  // Node counters of 10 and 10 were waiting on a, so zero shows that nothing was read from it.
  EXPECT_EQ(f.total(on_a[0]), 0);
  EXPECT_EQ(f.total(on_b[0]), 40);
  // Forgetting the stored key lets a be reached again; otherwise the next sync would be refused
  // before any read began.
  ASSERT_EQ(f.api.del("/api/servers/" + std::to_string(server_a) + "/host-key").status, 200);

  // Dropped while the reads of a run: its nodes fail with the transport's
  // error and keep their counters; b's reads are stored.
  a.run_inside("mv /usr/local/bin/xray /usr/local/bin/xray.real");
  // The wrapper leaves a marker and sleeps for 30 s on "api" calls, then hands over to the real
  // binary, giving the test a known moment inside a read.
  a.write_file("/usr/local/bin/xray",
               "#!/bin/bash\nif [[ $1 == api ]]; then touch /tmp/reading; sleep 30; fi\nexec /usr/local/bin/xray.real \"$@\"\n");
  a.run_inside("chmod +x /usr/local/bin/xray");
  // The request blocks on the sleeping read, so it runs on another thread while this one cuts the
  // connection.
  auto sync = std::async(std::launch::async, [&] { return f.post("/api/nodes/traffic/sync-all"); });
  // Waits at most 15 s for the marker, half the wrapper's sleep, so the drop lands while the first
  // read is still pending.
  for (int i = 0; i < 300 && !a.exists("/tmp/reading"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(a.exists("/tmp/reading"));
  a.drop_connections();
  ASSERT_EQ(sync.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(sync.get(), both_failed_on_a);
  EXPECT_TRUE(logged("连接丢失"));
  EXPECT_EQ(f.total(on_a[0]), 0);
  EXPECT_EQ(f.total(on_a[1]), 0);
  EXPECT_EQ(f.total(on_b[0]), 40) << "unchanged counters on b add nothing";
  // With the real binary back, the next failure can come from the server's silence alone.
  a.run_inside("mv /usr/local/bin/xray.real /usr/local/bin/xray");

  // A server that accepts and never speaks: b's results are stored while
  // the request still waits on a.
  for (std::int64_t id : on_b) f.set_counters(b, id, 50, 50);
  a.set_silent(true);
  auto waiting = std::async(std::launch::async, [&] { return f.post("/api/nodes/traffic/sync-all"); });
  // Set only when both of b's totals are seen at 100 while the request is still unanswered;
  // checking after it returned would not prove the order.
  bool b_stored_first = false;
  while (waiting.wait_for(100ms) != std::future_status::ready)
    if (f.total(on_b[0]) == 100 && f.total(on_b[1]) == 100) b_stored_first = true;
  EXPECT_TRUE(b_stored_first) << "b waited for the silent server";
  EXPECT_EQ(waiting.get(), both_failed_on_a);
  EXPECT_TRUE(logged("连接超时"));
}

TEST(FleetLinks, TheIntervalRunDisablesASubscriberOverItsLimitOverOneLoginPerRound) {
  RelaySimulator sim;
  Fleet f(Environment{{"TRAFFIC_CHECK_INTERVAL", "1"}});
  const std::vector<std::int64_t> nodes = f.deploy(f.add_server(sim), 2);
  const std::int64_t sub = f.api.create("/api/subscribers", {{"name", "甲"}, {"node_id", nodes[1]}, {"traffic_limit", 1000}});
  // Pushed: the node's document now carries the subscriber.
  ASSERT_EQ(f.api.post("/api/subscribers/node/" + std::to_string(nodes[1]) + "/sync").status, 200);
  // Taken after deployment and the manual push, so their logins stay out of the comparison.
  const int logins_before = sim.logins();
  const int rounds_before = interval_rounds();
  // 600 up and 600 down give 1200, over the limit of 1000. No request triggers the check; the
  // background run has to notice.
  f.set_user_counters(sim, nodes[1], sub, 600, 600);
  for (int i = 0; i < 300 && f.subscriber(sub)["status"] != "traffic_exceeded"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.subscriber(sub)["status"], "traffic_exceeded");
  EXPECT_EQ(f.subscriber(sub)["traffic_total"], 1200);
  // Counted after the disabling round's push reached the server.
  for (int i = 0; i < 100; ++i) {
    // The status changes in the database, but access ends when the uuid leaves the node's file, so
    // the file is polled separately.
    if (sim.file("/etc/xray/config_" + std::to_string(nodes[1]) + ".json").find(f.subscriber(sub)["uuid"]) ==
        std::string::npos)
      break;
    std::this_thread::sleep_for(100ms);
  }
  // Each round logs in once (reads of nodes and subscribers, stops and
  // pushes); the round that ran while counting began may add one. A round's
  // log line is written after its pushes.
  for (int i = 0; i < 100 && interval_rounds() == rounds_before; ++i) std::this_thread::sleep_for(100ms);
  const int rounds = interval_rounds() - rounds_before;
  // Without a finished round the login bound below would prove nothing.
  EXPECT_GE(rounds, 1);
  // Three rounds allow four logins; a second connection for the pushes of every round would make
  // six.
  EXPECT_LE(sim.logins() - logins_before, rounds + 1);
}

}  // namespace
}  // namespace velmora
