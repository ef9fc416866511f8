// Traffic accounting and the fleet routes over real HTTP, against relay
// simulators whose node services run a fake Xray with counters the test sets.
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>  // before Boost.Asio 1.74, which needs std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/logging/manager.hpp"
#include "operations/node_control.hpp"
#include "provisioning/xray_config.hpp"
#include "security/secrets.hpp"
#include "storage/models/node.hpp"
#include "storage/models/server.hpp"
#include "storage/models/socks5.hpp"
#include "storage/repository.hpp"
#include "support/api_client.hpp"
#include "support/relay_simulator.hpp"
#include "support/seed.hpp"
#include "support/socks5_double.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::ApiClient;
using test::RelaySimulator;
using test::TestApp;
using namespace std::chrono_literals;

// Names of the node-wide counters as the fake Xray reports them. The tests set absolute readings
// under these names, not increments, so what a sync adds depends on the reading before it.
constexpr const char* kUp = "inbound>>>vless-in>>>traffic>>>uplink";
constexpr const char* kDown = "inbound>>>vless-in>>>traffic>>>downlink";

// A panel with one customer and SK5, and nodes deployed on simulators.
struct Panel {
  explicit Panel(Environment env = {}) : app(std::move(env)) {}

  // Members initialise in declaration order, and the order matters: the client needs the
  // application, and the customer and proxy below are created by HTTP requests through that
  // client.
  TestApp app;
  ApiClient api{app};
  // A direct way into the application's own database, for rows the tests seed or change without
  // going through a route.
  Database& db = *app.context().db;
  std::int64_t customer = api.create("/api/customers", {{"name", "客户"}});
  std::int64_t proxy = api.create("/api/socks5", {{"ip", "198.51.100.9"}, {"port", 1080}});

  std::int64_t add_server(const RelaySimulator& sim) {
    // The simulator gets its Xray before the server is registered, because the deployments that
    // follow start a node service there.
    sim.install_xray();
    return api.create("/api/servers",
                  {{"name", "relay"}, {"ip", "127.0.0.1"}, {"ssh_port", sim.port()}, {"ssh_password", sim.password()}});
  }
  std::int64_t deploy(std::int64_t server, const std::string& name) {
    auto r = api.post("/api/nodes/deploy",
                      {{"customer_id", customer}, {"server_id", server}, {"socks5_id", proxy}, {"name", name}});
    // Throws because the function returns a value, which rules out gtest's ASSERT macros. The
    // exception ends the test and shows the answer's body.
    if (r.status != 200) throw std::runtime_error("deploy: " + r.body);
    return r.json()["id"].get<std::int64_t>();
  }
  int stats_port(std::int64_t node) {
    // The port is taken from the node's stored configuration, which is sealed: it is opened with
    // the application's own key and then parsed. The node must exist and have a configuration, as
    // neither is checked here.
    Node n = *db::find<Node>(db, node);
    return stats_port_of(security::unseal(app.context().settings.ENCRYPTION_KEY, *n.config_json).reveal());
  }
  std::vector<std::int64_t> deploy_many(std::int64_t server, int count) {
    std::vector<std::int64_t> ids;
    // Ids come back in deployment order, so ids[i] is the node named "n" plus i, and tests can
    // address nodes by index.
    for (int i = 0; i < count; ++i) ids.push_back(deploy(server, "n" + std::to_string(i)));
    return ids;
  }
  void set_node_counters(const RelaySimulator& sim, std::int64_t node, long long up, long long down) {
    // Counters belong to a stats port, and that is what keeps nodes on the same simulator apart.
    sim.set_xray_counter(stats_port(node), kUp, up);
    sim.set_xray_counter(stats_port(node), kDown, down);
  }
  void set_user_counters(const RelaySimulator& sim, std::int64_t node, std::int64_t subscriber, long long up,
                         long long down) {
    // For subscriber 3 on node 7 this gives "user>>>sub_3@node_7>>>traffic>>>", to which the
    // direction is added. The node id is part of the name as well as the port.
    const std::string user = "user>>>sub_" + std::to_string(subscriber) + "@node_" + std::to_string(node) + ">>>traffic>>>";
    sim.set_xray_counter(stats_port(node), user + "uplink", up);
    sim.set_xray_counter(stats_port(node), user + "downlink", down);
  }
  json node(std::int64_t id) { return api.get("/api/nodes/" + std::to_string(id)).json(); }
  json subscriber(std::int64_t id) { return api.get("/api/subscribers/" + std::to_string(id)).json(); }
  long long total(std::int64_t id) { return node(id)["traffic_total"].get<long long>(); }
  // Drops the HTTP status and parses the body, so it suits answers checked by content. Use
  // api.post where the status itself matters.
  json post(const std::string& path) { return api.post(path).json(); }
};

// Does the work of Panel::set_node_counters for a port already known, which saves reading and
// unsealing the configuration at each step.
void set_counters(const RelaySimulator& sim, int stats_port, long long up, long long down) {
  sim.set_xray_counter(stats_port, kUp, up);
  sim.set_xray_counter(stats_port, kDown, down);
}

std::vector<long long> totals(Panel& p, std::int64_t id) {
  // One request supplies all three numbers, so up, down and total come from the same answer and
  // cannot straddle a sync.
  json n = p.node(id);
  return {n["traffic_up"].get<long long>(), n["traffic_down"].get<long long>(), n["traffic_total"].get<long long>()};
}

TEST(NodeTraffic, UsageSurvivesXrayRestarts) {
  RelaySimulator sim;
  Panel p;
  const std::int64_t id = p.deploy(p.add_server(sim), "n");
  const std::string base = "/api/nodes/" + std::to_string(id);
  // Looked up once and reused after each restart below, since the node keeps its configuration
  // throughout.
  const int port = p.stats_port(id);

  set_counters(sim, port, 100, 200);
  EXPECT_EQ(p.post(base + "/traffic/sync"),
            json({{"message", "同步成功"}, {"success", true}, {"traffic_up", 100}, {"traffic_down", 200}, {"traffic_total", 300}}));
  // Only the growth since the last reading is added: 50 up and 60 down, which gives 150, 260 and
  // 410 rather than 250 and 460.
  set_counters(sim, port, 150, 260);
  p.post(base + "/traffic/sync");
  EXPECT_EQ(totals(p, id), (std::vector<long long>{150, 260, 410}));

  // Restarted by the panel: counting starts again from zero.
  ASSERT_EQ(p.api.post(base + "/restart").status, 200);
  // The whole new reading counts on top of the stored totals: 150 + 10 and 260 + 20 make 160 and
  // 280, together 440.
  set_counters(sim, port, 10, 20);
  p.post(base + "/traffic/sync");
  EXPECT_EQ(totals(p, id), (std::vector<long long>{160, 280, 440}));

  // Restarted behind the panel's back: a reading below the mark is all new.
  sim.run_inside("systemctl restart xray-node-" + std::to_string(id));
  // Both values are below the last readings of 10 and 20, so no difference is taken: 5 is added to
  // each side, giving 165 and 285.
  set_counters(sim, port, 5, 5);
  EXPECT_EQ(p.post(base + "/traffic/sync")["success"], true) << p.app.console();
  EXPECT_EQ(totals(p, id), (std::vector<long long>{165, 285, 450}));

  // The service is down: the read succeeds, as "0 0 ERROR:...", and adds nothing.
  sim.run_inside("systemctl stop xray-node-" + std::to_string(id));
  EXPECT_EQ(p.post(base + "/traffic/sync")["success"], true);
  EXPECT_EQ(totals(p, id), (std::vector<long long>{165, 285, 450}));
  // The answer still says success, so the log line is the one sign checked here that the service
  // was down. The node id in the text ties the warning to this node.
  bool warned = false;
  for (const auto& line : logging::get_log_manager().read_log_file("app.log", 200))
    warned = warned || line.find("节点 " + std::to_string(id) + " 流量获取问题: service_not_running") != std::string::npos;
  EXPECT_TRUE(warned);

  // Compares the raw body, so the exact JSON text is pinned and not just its content.
  EXPECT_EQ(p.api.post(base + "/traffic/reset").body, R"({"message":"流量已重置"})");
  EXPECT_EQ(totals(p, id), (std::vector<long long>{0, 0, 0}));
  // The test gave this node neither a limit nor an expiry date: usage is then reported as 0.0
  // percent and the remaining days as null. The reset clears the totals, but the time of the last
  // sync is still present.
  json view = p.api.get(base + "/traffic").json();
  EXPECT_EQ(view["traffic_used_percent"], 0.0);
  EXPECT_EQ(view["days_remaining"], nullptr);
  EXPECT_TRUE(view["last_sync"].is_string());
}

// Runs an operation on the application's event loop and waits for it.
template <class Op>
void on_loop(TestApp& app, Op op) {
  // The future's get() blocks the test thread until the coroutine ends and rethrows what it threw.
  // The loop has to be running on another thread, so calling this from the loop itself would wait
  // forever.
  asio::co_spawn(app.context().loop, std::move(op), asio::use_future).get();
}

// Xray forgets its counters when it restarts or stops: whatever restarts or
// stops it reads them first, the node's and its subscribers', so traffic
// counted since the last read is never lost.
TEST(NodeTraffic, UnreadTrafficIsCountedBeforeEveryRestartOrStop) {
  // One way to restart or stop a node. The text labels failures, the function performs the
  // operation, and the last field is the status the node must show afterwards.
  struct Case {
    const char* what;
    std::function<void(Panel&, std::int64_t node)> run;
    const char* status_after;
  };
  // The cases differ only in how Xray is interrupted. The set-up and the expected traffic are
  // shared by the loop below, so a new path that restarts or stops a node needs just an entry
  // here.
  const Case cases[] = {
      {"restart", [](Panel& p, std::int64_t node) {
         EXPECT_EQ(p.api.post("/api/nodes/" + std::to_string(node) + "/restart").status, 200);
       }, "running"},
      {"stop", [](Panel& p, std::int64_t node) {
         EXPECT_EQ(p.api.post("/api/nodes/" + std::to_string(node) + "/stop").status, 200);
       }, "stopped"},
      {"push of subscriber changes", [](Panel& p, std::int64_t node) {
         EXPECT_EQ(p.post("/api/subscribers/node/" + std::to_string(node) + "/sync")["success"], true);
       }, "running"},
      {"limit stop", [](Panel& p, std::int64_t node) {
         // Over its limit on the stored total, with more counted since.
         db::update_current<Node>(p.db, node, [](Node& n) {
           // A stored total of 1 against a limit of 1 already counts as over. The expected total
           // afterwards is 300, not 301: the read before the stop derives the total from up and
           // down, and the planted 1 disappears.
           n.traffic_limit = 1;
           n.traffic_total = 1;
         });
         EXPECT_EQ(p.post("/api/nodes/check-limits")["stopped_nodes"], json::array({node}));
       }, "stopped"},
      {"upgrade", [](Panel& p, std::int64_t node) {
         // Calls the operation directly instead of through a route, so it has to be put on the
         // application's loop.
         AppContext& ctx = p.app.context();
         const Node n = *db::find<Node>(p.db, node);
         // The server and proxy rows are temporaries that live until the end of this full
         // expression. on_loop waits inside it, so they outlast the coroutine even if it holds
         // references to them; starting it here and waiting in a later statement would lose that.
         on_loop(p.app, operations::upgrade_node_config(p.db, *ctx.relay, *db::find<Server>(p.db, n.server_id), n,
                                                        *db::find<Socks5Proxy>(p.db, n.socks5_id)));
       }, "running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new simulator and panel for each case, so no counters, rows or service states carry over
    // from the one before.
    RelaySimulator sim;
    Panel p;
    const std::int64_t node = p.deploy(p.add_server(sim), "n");
    const std::int64_t subscriber = p.api.create("/api/subscribers", {{"name", "甲"}, {"node_id", node}});
    // Counted since the last read, which never came.
    p.set_node_counters(sim, node, 100, 200);
    // No sync is requested between here and the checks, so traffic found in the database was read
    // by the operation under test.
    p.set_user_counters(sim, node, subscriber, 7, 8);
    c.run(p, node);
    // The node's total stays 300 and does not take in the subscriber's 7 + 8 = 15, because the two
    // are kept from separate counters.
    EXPECT_EQ(totals(p, node), (std::vector<long long>{100, 200, 300}));
    EXPECT_EQ(p.subscriber(subscriber)["traffic_total"], 15);
    EXPECT_EQ(p.node(node)["status"], c.status_after);
  }
}

TEST(NodeTraffic, ReadsLeaveAHistoryOfWhatTheyCounted) {
  RelaySimulator sim;
  Panel p;
  const std::int64_t id = p.deploy(p.add_server(sim), "n");
  const std::string node = "/api/nodes/" + std::to_string(id);
  const std::int64_t sub = p.api.create("/api/subscribers", {{"name", "甲"}, {"node_id", id}});
  p.set_node_counters(sim, id, 100, 200);
  p.post(node + "/traffic/sync");
  // This second read counts 50 and 60. With the first one's 100 and 200, the period must add up to
  // 150 and 260.
  p.set_node_counters(sim, id, 150, 260);
  p.post(node + "/traffic/sync");
  p.post(node + "/traffic/sync");  // counted nothing: no row
  p.set_user_counters(sim, id, sub, 7, 9);
  ASSERT_EQ(p.post("/api/subscribers/traffic/sync-all")["success"], 1);

  // Period labels are cut from the database's time text: the first 10 characters are the date and
  // the first 13 reach the hour, which ":00" completes.
  const std::string today = DateTime::now().to_db().substr(0, 10);
  const std::string hour = DateTime::now().to_db().substr(0, 13) + ":00";
  const json by_day = p.api.get(node + "/traffic/history").json();
  // Today is one of the 30 days, so the range begins 29 days back, not 30.
  const std::string first_day = DateTime::now().plus_days(-29).to_db().substr(0, 10);
  // Without a query the route answers by day over 30 days. Days without traffic get no point, so
  // the list holds one entry instead of 30.
  EXPECT_EQ(by_day, json({{"step", "day"}, {"days", 30}, {"from", first_day}, {"to", today},
                          {"points", {{{"period", today}, {"up", 150}, {"down", 260}, {"total", 410}}}},
                          {"up", 150}, {"down", 260}, {"total", 410}}));
  EXPECT_EQ(p.api.get(node + "/traffic/history?step=hour&days=1").json()["points"],
            json({{{"period", hour}, {"up", 150}, {"down", 260}, {"total", 410}}}));
  // The customer's sum is the node's 410. The subscriber's 16 is not added on top.
  EXPECT_EQ(p.api.get("/api/customers/" + std::to_string(p.customer) + "/traffic/history").json()["total"], 410);
  EXPECT_EQ(p.api.get("/api/subscribers/" + std::to_string(sub) + "/traffic/history").json()["points"],
            json({{{"period", today}, {"up", 7}, {"down", 9}, {"total", 16}}}));

  // The fleet view has a shorter default range of 14 days, and it too leaves subscriber traffic
  // out of its total.
  const json fleet = p.api.get("/api/dashboard/traffic").json();
  EXPECT_EQ(fleet["days"], 14);
  EXPECT_EQ(fleet["total"], 410);
  EXPECT_EQ(fleet["top_nodes"], json({{{"id", id}, {"name", "n"}, {"customer", "客户"}, {"up", 150}, {"down", 260},
                                       {"total", 410}}}));

  // The range has limits at both ends: one day was accepted above, while 0 and 367 are refused, as
  // is an unknown step.
  for (const char* bad : {"?step=week", "?days=0", "?days=367"})
    EXPECT_EQ(p.api.get(node + "/traffic/history" + bad).status, 422) << bad;
  // An unknown node is an error and not an empty history.
  EXPECT_EQ(p.api.get("/api/nodes/99999/traffic/history").status, 404);

  // A deleted node's history goes with it (its id may be given out again).
  ASSERT_EQ(p.api.del(node).status, 200);
  EXPECT_EQ(p.api.get("/api/dashboard/traffic").json()["total"], 0);
}

TEST(NodeTraffic, LimitsStopNodesAndRestartAllBringsThemBack) {
  RelaySimulator sim;
  Panel p;
  const std::int64_t server = p.add_server(sim);
  const std::int64_t over = p.deploy(server, "over"), expired = p.deploy(server, "expired"), fine = p.deploy(server, "fine");
  // 600 up and 600 down make 1200, above the limit of 1000 set below. The sync stores that total
  // before the limits are checked.
  set_counters(sim, p.stats_port(over), 600, 600);
  p.post("/api/nodes/" + std::to_string(over) + "/traffic/sync");
  p.api.put("/api/nodes/" + std::to_string(over) + "/settings", {{"traffic_limit", 1000}});
  // A date long past makes the node expired whenever the test runs.
  p.api.put("/api/nodes/" + std::to_string(expired) + "/settings", {{"expire_at", "2001-01-01T00:00:00"}});

  json checked = p.post("/api/nodes/check-limits");
  // The whole answer is compared, so the order of the stopped ids counts too: here it follows
  // deployment order, and the healthy node is absent.
  EXPECT_EQ(checked, json({{"message", "检查完成，已停止 2 个节点"}, {"stopped_nodes", {over, expired}}}));
  EXPECT_NE(p.app.console().find("节点 " + std::to_string(over) + " (over) 已自动停止: 流量已超限"), std::string::npos);
  EXPECT_NE(p.app.console().find("节点 " + std::to_string(expired) + " (expired) 已自动停止: 套餐已过期"), std::string::npos);
  // Asks the simulator and not the panel, to prove that the service really stopped and that more
  // than a database status changed.
  EXPECT_FALSE(sim.node_service_active(over));
  EXPECT_TRUE(sim.node_service_active(fine));
  EXPECT_EQ(p.node(over)["status"], "stopped");
  EXPECT_EQ(p.node(over)["is_traffic_exceeded"], true);
  EXPECT_EQ(p.node(expired)["is_expired"], true);
  EXPECT_EQ(p.post("/api/nodes/check-limits")["stopped_nodes"], json::array()) << "stopped nodes are not examined";

  // Two nodes are restarted, not three: the one that kept running is left alone and not counted as
  // a success.
  json restarted = p.post("/api/nodes/restart-all");
  EXPECT_EQ(restarted, json({{"message", "恢复完成: 成功 2 个, 失败 0 个"}, {"success", 2}, {"failed", 0}, {"failed_nodes", json::array()}}));
  EXPECT_TRUE(sim.node_service_active(over));
  EXPECT_EQ(p.node(over)["is_traffic_exceeded"], true) << "flags are left as they are";
  // With nothing to restart the answer has a different shape: there is no failed_nodes key, and
  // the exact comparison pins that.
  EXPECT_EQ(p.post("/api/nodes/restart-all"), json({{"message", "没有需要恢复的节点"}, {"success", 0}, {"failed", 0}}));

  json diagnosis = p.api.get("/api/nodes/" + std::to_string(fine) + "/traffic/debug").json();
  EXPECT_EQ(diagnosis["success"], true);
  const std::string report = diagnosis["output"];
  // Checks only for selected headings and lines, since the rest of the report depends on the
  // machine. The third heading must carry this node's own stats port.
  for (const std::string& section : std::vector<std::string>{"=== 流量统计调试信息 ===", "2. 服务状态检查:", "   状态: 运行中",
                                                           "3. API端口检查 (" + std::to_string(p.stats_port(fine)) + "):",
                                                           "=== 调试完成 ==="})
    EXPECT_NE(report.find(section), std::string::npos) << section << " in\n" << report;
}

TEST(NodeTraffic, FleetCountsWithMissingAndUnreachableServers) {
  RelaySimulator sim;
  Panel p;
  const std::int64_t good = p.deploy(p.add_server(sim), "good");
  Database& db = p.db;
  // The row is written straight to the database, then pointed at a loopback port meant to have no
  // listener, so connections to this server fail.
  Server unreachable = test::seed_server(db, "127.0.0.1");
  unreachable.ssh_port = test::unused_loopback_port();
  db.write([&] { db::update(db, unreachable); });
  const Node lost = test::seed_node(db, p.customer, unreachable.id, p.proxy, "lost", NodeStatus::RUNNING);
  // No server has the id 999, so this node's server row is missing, which is a different case from
  // a server that does not answer.
  const Node orphan = test::seed_node(db, p.customer, 999, p.proxy, "orphan", NodeStatus::RUNNING);

  // One node for each outcome: the good one is counted as success, the unreachable one as failed,
  // and the one without a server row as skipped.
  EXPECT_EQ(p.post("/api/nodes/traffic/sync-all"),
            json({{"message", "同步完成: 成功 1 个, 失败 1 个, 跳过 1 个"}, {"success", 1}, {"failed", 1}, {"skipped", 1}}));
  // A server that cannot be reached gives an ordinary answer with success false, whereas a missing
  // server row, checked next, gives an error with a detail text.
  EXPECT_EQ(p.post("/api/nodes/" + std::to_string(lost.id) + "/traffic/sync"),
            json({{"message", "同步失败，可能需要重新部署节点以启用流量统计"}, {"success", false}}));
  EXPECT_EQ(p.api.post("/api/nodes/" + std::to_string(orphan.id) + "/traffic/sync").json()["detail"], "服务器不存在");

  // Here the node without a server counts as failed, unlike in the sync above where it was
  // skipped. The good node fails as well, so all three are listed, in order of creation.
  json restored = p.post("/api/nodes/restore-all-config");
  EXPECT_EQ(restored["success"], 0);
  EXPECT_EQ(restored["failed"], 3);
  ASSERT_EQ(restored["failed_nodes"].size(), 3u);
  EXPECT_EQ(restored["failed_nodes"][0]["id"], good);
  // rfind with position 0 tests only the start of the text, so this checks the prefix and leaves
  // the cause after it open.
  EXPECT_EQ(restored["failed_nodes"][0]["error"].get<std::string>().rfind("恢复失败: ", 0), 0u);
  EXPECT_EQ(restored["failed_nodes"][2], json({{"id", orphan.id}, {"name", "orphan"}, {"error", "缺少服务器配置"}}));
}

// A deleted customer keeps no working proxy: each of its nodes is read and
// stopped on its server first; a server that cannot be reached blocks
// nothing, and the answer, the task and the trail name what still may run.
TEST(NodeTraffic, DeletingACustomerStopsItsNodesFirst) {
  RelaySimulator sim;
  Panel p;
  const std::int64_t good = p.deploy(p.add_server(sim), "good");
  const std::int64_t subscriber = p.api.create("/api/subscribers", {{"name", "甲"}, {"node_id", good}});
  // Left unread on purpose: these 15 bytes can reach the subscriber's total only if the deletion
  // reads the node before stopping it.
  p.set_user_counters(sim, good, subscriber, 7, 8);
  Database& db = p.db;
  Server unreachable = test::seed_server(db, "127.0.0.1");
  unreachable.ssh_port = test::unused_loopback_port();
  db.write([&] { db::update(db, unreachable); });
  // Seeded as running although nothing was ever deployed, so the deletion has to try to stop it
  // and fails to connect.
  const Node lost = test::seed_node(db, p.customer, unreachable.id, p.proxy, "lost", NodeStatus::RUNNING);
  ASSERT_TRUE(sim.node_service_active(good));

  // The deletion itself succeeds with status 200. The failed stop is reported beside it, in the
  // not_stopped list and in a header.
  const auto r = p.api.del("/api/customers/" + std::to_string(p.customer));
  ASSERT_EQ(r.status, 200) << r.body;
  const json answer = r.json();
  EXPECT_EQ(answer["message"], "删除成功");
  ASSERT_EQ(answer["not_stopped"].size(), 1u);
  EXPECT_EQ(answer["not_stopped"][0]["id"], lost.id);
  EXPECT_EQ(answer["not_stopped"][0]["name"], "lost");
  EXPECT_EQ(r.header("x-remote-stop"), "failed");

  EXPECT_FALSE(sim.node_service_active(good)) << "stopped on its server";
  // The node's row is gone while the subscriber's remains, which is why its total can still be
  // read below.
  EXPECT_EQ(p.api.get("/api/nodes/" + std::to_string(good)).status, 404);
  EXPECT_EQ(p.subscriber(subscriber)["traffic_total"], 15) << "the subscriber keeps what it used until the stop";

  const json tasks = p.api.get("/api/tasks").json();
  bool found = false;
  for (const json& t : tasks["items"])
    if (t["kind"] == "customer_delete") {
      // The task counts as failed although the request answered 200, because one node could not be
      // stopped. It still shows the customer's name after the customer is gone.
      found = true;
      EXPECT_EQ(t["state"], "failed");
      EXPECT_EQ(t["object"]["name"], "客户");
    }
  EXPECT_TRUE(found) << tasks.dump();
  // Asks only for failed events and looks for one that pairs the unreachable node's id with the
  // stop action.
  const json failures = p.api.get("/api/events?ok=false").json();
  bool named = false;
  for (const json& e : failures["items"])
    named = named || (e["object_id"] == lost.id && e["action"] == "stop");
  EXPECT_TRUE(named) << failures.dump();
}

TEST(NodeTraffic, ParallelRunsAnswerLikeSequentialOnes) {
  RelaySimulator a, b, c;
  // Runs one complete scenario at the given parallelism and returns everything that must not
  // depend on it: both answers and the final totals. The simulators are shared by the two runs,
  // the panel is not.
  auto answers = [&](std::int64_t parallelism) {
    Panel p(Environment{{"FLEET_PARALLELISM", std::to_string(parallelism)}});
    std::vector<std::int64_t> ids;
    for (RelaySimulator* sim : {&a, &b, &c}) {
      const std::int64_t server = p.add_server(*sim);
      // Names follow the size of the list so far, so they run from n0 to n5 across the three
      // servers, two nodes on each.
      for (int i = 0; i < 2; ++i) ids.push_back(p.deploy(server, "n" + std::to_string(ids.size())));
    }
    // Odd indexes get a limit of 1 and even ones 0, which means no limit. That is why three of the
    // six nodes are stopped.
    for (std::size_t i = 0; i < ids.size(); ++i) p.api.put("/api/nodes/" + std::to_string(ids[i]) + "/settings", {{"traffic_limit", i % 2 ? 1 : 0}});
    for (std::size_t i = 0; i < ids.size(); ++i) {
      RelaySimulator& sim = i < 2 ? a : i < 4 ? b : c;
      // Each node gets a different total, 10 * (i + 1) + 1, so 11, 21 and so on up to 61. Results
      // stored under the wrong node would show.
      set_counters(sim, p.stats_port(ids[i]), 10 * (i + 1), 1);
    }
    // A braced list is evaluated from left to right, so the sync has stored its totals before the
    // limits are checked. Ordinary function arguments would not guarantee that order.
    json out = json::array({p.post("/api/nodes/traffic/sync-all"), p.post("/api/nodes/check-limits")});
    std::vector<long long> used;
    for (std::int64_t id : ids) used.push_back(totals(p, id)[2]);
    out.push_back(used);
    // Removes the nodes from the shared simulators, so the next run deploys onto servers without
    // leftovers.
    for (std::int64_t id : ids) p.api.del("/api/nodes/" + std::to_string(id));
    return out;
  };
  // The sequential run is the reference. The answers contain node ids, so the comparison also
  // relies on both panels giving out the same ones.
  const json sequential = answers(1);
  EXPECT_EQ(answers(8), sequential);
  EXPECT_EQ(sequential[0]["success"], 6);
  EXPECT_EQ(sequential[1]["stopped_nodes"].size(), 3u);
}

TEST(NodeTraffic, TheIntervalRunEnforcesLimitsByItself) {
  RelaySimulator sim;
  Panel p(Environment{{"TRAFFIC_CHECK_INTERVAL", "1"}});
  const std::int64_t id = p.deploy(p.add_server(sim), "n");
  // No sync or check is requested in this test. If a round reads the 1400 before the limit below
  // is set, the next round stops the node, so the outcome does not depend on timing.
  set_counters(sim, p.stats_port(id), 700, 700);
  p.api.put("/api/nodes/" + std::to_string(id) + "/settings", {{"traffic_limit", 1000}});
  // Waits for the state, not for a time: the run comes within a few seconds.
  for (int i = 0; i < 300 && p.node(id)["status"] != "stopped"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(p.node(id)["status"], "stopped");
  EXPECT_EQ(p.node(id)["traffic_total"], 1400);
  bool logged = false;
  for (const auto& line : logging::get_log_manager().read_log_file("app.log", 500))
    logged = logged || line.find("定时流量检查: 同步成功 1 个") != std::string::npos;
  EXPECT_TRUE(logged);

  // Each run is a task of its own, with the lines it wrote.
  std::string stopping_run;
  // Several rounds may have run by now, most with nothing to stop. The one wanted is recognised by
  // its result text, which reports one stopped node.
  const json tasks = p.api.get("/api/tasks").json();
  for (const json& task : tasks["items"]) {
    if (task["kind"] == "traffic_round" && task["result"].get<std::string>().find("已停止 1 个节点") != std::string::npos)
      stopping_run = task["id"];
  }
  // An empty id would turn the next request into one for a different path, so the test ends here
  // if no round was found.
  ASSERT_FALSE(stopping_run.empty());
  const json run = p.api.get("/api/tasks/" + stopping_run).json();
  EXPECT_EQ(run["state"], "succeeded");
  EXPECT_EQ(run["object"]["name"], "定时流量检查");
  EXPECT_NE(run["lines"].dump().find("(n) 已自动停止"), std::string::npos) << run.dump();
}

// ---- one SSH connection per server and fleet operation ----

// The logins each simulator accepted while `operation` ran.
template <class F>
std::vector<int> logins_during(const std::vector<const RelaySimulator*>& sims, F&& operation) {
  // The simulators' login counts keep growing, so the logins made by deployments are taken off.
  // Results come in the order of the given simulators.
  std::vector<int> before;
  for (const RelaySimulator* s : sims) before.push_back(s->logins());
  operation();
  std::vector<int> delta;
  for (std::size_t i = 0; i < sims.size(); ++i) delta.push_back(sims[i]->logins() - before[i]);
  return delta;
}

int interval_rounds() {
  int rounds = 0;
  // Counts the summary lines in the log. Callers compare two counts taken at different times,
  // because rounds from before their own measurement are included.
  for (const auto& line : logging::get_log_manager().read_log_file("app.log", 5000))
    if (line.find("定时流量检查: ") != std::string::npos) ++rounds;
  return rounds;
}

// The statistics queries each simulator's Xray answered while `operation`
// ran; a read with one query per counter (`api stats -name`) fails the test.
template <class F>
std::vector<int> queries_during(const std::vector<const RelaySimulator*>& sims, F&& operation) {
  std::vector<std::size_t> before;
  // The number of calls recorded so far marks where the measured ones begin; deployments may have
  // called Xray before.
  for (const RelaySimulator* s : sims) before.push_back(s->stub_calls("xray").size());
  operation();
  std::vector<int> queries;
  for (std::size_t i = 0; i < sims.size(); ++i) {
    const std::vector<std::string> calls = sims[i]->stub_calls("xray");
    int n = 0;
    for (std::size_t k = before[i]; k < calls.size(); ++k) {
      // Every Xray call within the window must be a statistics query, so wrap only operations that
      // read. One that also runs another Xray command would fail here.
      EXPECT_EQ(calls[k].rfind("api statsquery --server=127.0.0.1:", 0), 0u) << calls[k];
      ++n;
    }
    queries.push_back(n);
  }
  return queries;
}

bool logged(const std::string& text) {
  // Searches the log without a starting point, so the text may come from an earlier step. Use a
  // message that only the step being checked can write.
  for (const auto& line : logging::get_log_manager().read_log_file("app.log", 2000))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST(NodeTraffic, EachFleetOperationLogsInOncePerServer) {
  RelaySimulator a, b;
  Panel f;
  const std::vector<std::int64_t> on_a = f.deploy_many(f.add_server(a), 12);  // more than the 10 channels a server allows
  const std::vector<std::int64_t> on_b = f.deploy_many(f.add_server(b), 2);
  // Node i gets 100 + i up and 1 down, so its total must be 101 + i. The values differ so that
  // mixed-up nodes are noticed.
  for (std::size_t i = 0; i < on_a.size(); ++i) f.set_node_counters(a, on_a[i], 100 + i, 1);
  for (std::size_t i = 0; i < on_b.size(); ++i) f.set_node_counters(b, on_b[i], 200 + i, 2);
  const std::vector<const RelaySimulator*> sims{&a, &b};

  json synced;
  std::vector<int> queries;
  // One run per server and one statistics query per node.
  EXPECT_EQ(logins_during(sims, [&] {
              // Both helpers wrap the same request, so logins and queries are measured on one
              // sync. A second sync would add logins of its own.
              queries = queries_during(sims, [&] { synced = f.post("/api/nodes/traffic/sync-all"); });
            }),
            (std::vector<int>{1, 1}));
  EXPECT_EQ(queries, (std::vector<int>{12, 2}));
  EXPECT_EQ(synced["success"], 14) << synced;
  for (std::size_t i = 0; i < on_a.size(); ++i) EXPECT_EQ(f.total(on_a[i]), 101 + static_cast<long long>(i));
  for (std::size_t i = 0; i < on_b.size(); ++i) EXPECT_EQ(f.total(on_b[i]), 202 + static_cast<long long>(i));

  // Three nodes of a over their limit: stopped over one connection.
  for (int i : {1, 4, 11}) f.api.put("/api/nodes/" + std::to_string(on_a[i]) + "/settings", {{"traffic_limit", 50}});
  json checked;
  // Server b has no node over its limit, so no connection to it is opened at all.
  EXPECT_EQ(logins_during(sims, [&] { checked = f.post("/api/nodes/check-limits"); }), (std::vector<int>{1, 0}));
  EXPECT_EQ(checked["stopped_nodes"], json({on_a[1], on_a[4], on_a[11]}));
  for (int i : {1, 4, 11}) EXPECT_FALSE(a.node_service_active(on_a[i]));
  EXPECT_TRUE(a.node_service_active(on_a[0]));

  json restarted;
  // Only the three stopped nodes need restarting and all are on a, so b again sees no login.
  EXPECT_EQ(logins_during(sims, [&] { restarted = f.post("/api/nodes/restart-all"); }), (std::vector<int>{1, 0}));
  EXPECT_EQ(restarted["success"], 3);
  for (int i : {1, 4, 11}) EXPECT_TRUE(a.node_service_active(on_a[i]));

  json restored;
  // Every node fails here, yet each server is logged in to just once: a missing backup does not
  // end the connection or cause a new one.
  EXPECT_EQ(logins_during(sims, [&] { restored = f.post("/api/nodes/restore-all-config"); }), (std::vector<int>{1, 1}));
  EXPECT_EQ(restored["failed"], 14) << "no node has a backup yet, and each says so";
  EXPECT_EQ(restored["failed_nodes"][0]["error"].get<std::string>().rfind("恢复失败: ", 0), 0u);

  // Subscribers on two nodes of a and one of b: reads and pushes, once per server.
  const std::int64_t s1 = f.api.create("/api/subscribers", {{"name", "甲"}, {"node_id", on_a[0]}, {"traffic_limit", 1000}});
  const std::int64_t s2 = f.api.create("/api/subscribers", {{"name", "乙"}, {"node_id", on_a[2]}, {"traffic_limit", 1000}});
  const std::int64_t s3 = f.api.create("/api/subscribers", {{"name", "丙"}, {"node_id", on_b[0]}});
  // 1400 is above this subscriber's limit of 1000, while the next one's 30 is far below and the
  // third has no limit. Only the first may be disabled later.
  f.set_user_counters(a, on_a[0], s1, 700, 700);
  f.set_user_counters(a, on_a[2], s2, 10, 20);
  f.set_user_counters(b, on_b[0], s3, 5, 5);
  json subs;
  EXPECT_EQ(logins_during(sims, [&] {
              queries = queries_during(sims, [&] { subs = f.post("/api/subscribers/traffic/sync-all"); });
            }),
            (std::vector<int>{1, 1}));
  EXPECT_EQ(queries, (std::vector<int>{2, 1})) << "the nodes with subscribers, each read once";
  EXPECT_EQ(subs["success"], 3) << subs;
  EXPECT_EQ(f.subscriber(s1)["traffic_total"], 1400);
  EXPECT_EQ(f.subscriber(s2)["traffic_total"], 30);
  EXPECT_EQ(f.subscriber(s3)["traffic_total"], 10);
  json disabled;
  // Disabling the subscriber has to be pushed to its node, which costs one login on a. Server b
  // has nothing to change.
  EXPECT_EQ(logins_during(sims, [&] { disabled = f.post("/api/subscribers/check-limits"); }), (std::vector<int>{1, 0}));
  EXPECT_NE(disabled.dump().find(std::to_string(s1)), std::string::npos) << disabled;
  EXPECT_EQ(f.subscriber(s1)["status"], "traffic_exceeded");
  // The subscriber's uuid must be gone from the configuration on the server. A changed status in
  // the database alone would not cut the access.
  EXPECT_EQ(a.file("/etc/xray/config_" + std::to_string(on_a[0]) + ".json").find(f.subscriber(s1)["uuid"].get<std::string>()),
            std::string::npos)
      << "the push over the shared connection took the subscriber off the node";
}

TEST(NodeTraffic, AServerThatFailsMidOperationFailsOnlyItsOwnNodes) {
  RelaySimulator a, b;
  Panel f;
  const std::int64_t server_a = f.add_server(a);
  const std::vector<std::int64_t> on_a = f.deploy_many(server_a, 2);
  const std::vector<std::int64_t> on_b = f.deploy_many(f.add_server(b), 2);
  for (std::int64_t id : on_a) f.set_node_counters(a, id, 10, 10);
  for (std::int64_t id : on_b) f.set_node_counters(b, id, 20, 20);
  // Expected after each of the three faults below: the two nodes on a fail, and the two on b
  // succeed.
  const json both_failed_on_a = {{"message", "同步完成: 成功 2 个, 失败 2 个, 跳过 0 个"}, {"success", 2}, {"failed", 2}, {"skipped", 0}};

  // A changed host key refuses that server only.
  a.change_host_key();
  EXPECT_EQ(f.post("/api/nodes/traffic/sync-all"), both_failed_on_a);
  EXPECT_TRUE(logged("主机密钥已改变"));
  EXPECT_EQ(f.total(on_a[0]), 0);
  EXPECT_EQ(f.total(on_b[0]), 40);
  // Forgets the stored host key so the panel accepts the new one. Otherwise the next sync would be
  // refused at login and never reach the read it is meant to interrupt.
  ASSERT_EQ(f.api.del("/api/servers/" + std::to_string(server_a) + "/host-key").status, 200);

  // Dropped while the reads of a run: its nodes fail with the transport's
  // error and keep their counters; b's reads are stored.
  a.run_inside("mv /usr/local/bin/xray /usr/local/bin/xray.real");
  // The wrapper marks the start of a read with a file and then holds it for 30 seconds, which
  // gives the test a definite moment to cut the connection. Other commands go straight to the real
  // program.
  a.write_file("/usr/local/bin/xray",
               "#!/bin/bash\nif [[ $1 == api ]]; then touch /tmp/reading; sleep 30; fi\nexec /usr/local/bin/xray.real \"$@\"\n");
  a.run_inside("chmod +x /usr/local/bin/xray");
  // The request blocks until the sync ends, so it runs on another thread while this one cuts the
  // connection.
  auto sync = std::async(std::launch::async, [&] { return f.post("/api/nodes/traffic/sync-all"); });
  for (int i = 0; i < 300 && !a.exists("/tmp/reading"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(a.exists("/tmp/reading"));
  a.drop_connections();
  // Bounded, so a sync that does not notice the lost connection fails the test at this point.
  ASSERT_EQ(sync.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(sync.get(), both_failed_on_a);
  EXPECT_TRUE(logged("连接丢失"));
  EXPECT_EQ(f.total(on_a[0]), 0);
  EXPECT_EQ(f.total(on_a[1]), 0);
  EXPECT_EQ(f.total(on_b[0]), 40) << "unchanged counters on b add nothing";
  a.run_inside("mv /usr/local/bin/xray.real /usr/local/bin/xray");

  // A server that accepts and never speaks: b's results are stored while
  // the request still waits on a.
  for (std::int64_t id : on_b) f.set_node_counters(b, id, 50, 50);
  a.set_silent(true);
  auto waiting = std::async(std::launch::async, [&] { return f.post("/api/nodes/traffic/sync-all"); });
  bool b_stored_first = false;
  // The wait of 100 ms also paces the polling. Totals are looked at only while the request is
  // unfinished, so finding 100 on both nodes proves they were stored before it answered.
  while (waiting.wait_for(100ms) != std::future_status::ready)
    if (f.total(on_b[0]) == 100 && f.total(on_b[1]) == 100) b_stored_first = true;
  EXPECT_TRUE(b_stored_first) << "b waited for the silent server";
  EXPECT_EQ(waiting.get(), both_failed_on_a);
  EXPECT_TRUE(logged("连接超时"));
}

TEST(NodeTraffic, TheIntervalRunDisablesASubscriberOverItsLimitOverOneLoginPerRound) {
  RelaySimulator sim;
  Panel f(Environment{{"TRAFFIC_CHECK_INTERVAL", "1"}});
  const std::vector<std::int64_t> nodes = f.deploy_many(f.add_server(sim), 2);
  const std::int64_t sub = f.api.create("/api/subscribers", {{"name", "甲"}, {"node_id", nodes[1]}, {"traffic_limit", 1000}});
  // Pushed: the node's document now carries the subscriber.
  ASSERT_EQ(f.api.post("/api/subscribers/node/" + std::to_string(nodes[1]) + "/sync").status, 200);
  // Both marks are taken before the counters are set, so the rounds that read and disable the
  // subscriber fall inside the measured span.
  const int logins_before = sim.logins();
  const int rounds_before = interval_rounds();
  f.set_user_counters(sim, nodes[1], sub, 600, 600);
  // Gives the rounds up to 300 waits of 100 ms, about 30 seconds, and goes on as soon as the
  // status changes.
  for (int i = 0; i < 300 && f.subscriber(sub)["status"] != "traffic_exceeded"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.subscriber(sub)["status"], "traffic_exceeded");
  EXPECT_EQ(f.subscriber(sub)["traffic_total"], 1200);
  // Counted after the disabling round's push reached the server.
  for (int i = 0; i < 100; ++i) {
    // The status in the database can change before the push arrives, so this waits until the uuid
    // has left the file on the server.
    if (sim.file("/etc/xray/config_" + std::to_string(nodes[1]) + ".json").find(f.subscriber(sub)["uuid"]) ==
        std::string::npos)
      break;
    std::this_thread::sleep_for(100ms);
  }
  // Each round logs in once (reads of nodes and subscribers, stops and
  // pushes); the round that ran while counting began may add one. A round's
  // log line is written after its pushes.
  for (int i = 0; i < 100 && interval_rounds() == rounds_before; ++i) std::this_thread::sleep_for(100ms);
  // Guards the comparison below: without at least one finished round, the upper bound on logins
  // would say little.
  const int rounds = interval_rounds() - rounds_before;
  EXPECT_GE(rounds, 1);
  EXPECT_LE(sim.logins() - logins_before, rounds + 1);
}

TEST(NodeTraffic, TheIntervalRoundReadsEachNodeOnceAndWaitsForNoOtherServer) {
  RelaySimulator a, b;
  Panel f(Environment{{"TRAFFIC_CHECK_INTERVAL", "1"}});
  const std::vector<std::int64_t> on_a = f.deploy_many(f.add_server(a), 1);
  const std::vector<std::int64_t> on_b = f.deploy_many(f.add_server(b), 2);
  const std::int64_t sub = f.api.create("/api/subscribers", {{"name", "甲"}, {"node_id", on_b[0]}});
  ASSERT_EQ(f.api.post("/api/subscribers/node/" + std::to_string(on_b[0]) + "/sync").status, 200);
  f.set_user_counters(b, on_b[0], sub, 3, 4);

  // Node and subscriber counters from one query per node and round.
  const std::vector<const RelaySimulator*> sims{&b};
  const int rounds_before = interval_rounds();
  const std::vector<int> queries = queries_during(sims, [&] {
    // Waits for three more finished rounds, so the number of queries per round is judged over
    // several and not a single one.
    for (int i = 0; i < 100 && interval_rounds() < rounds_before + 3; ++i) std::this_thread::sleep_for(100ms);
  });
  const int rounds = interval_rounds() - rounds_before;
  ASSERT_GE(rounds, 3);
  // The window can cut through a round at either end, so one round of two queries is allowed each
  // way: with 3 rounds, anything from 4 to 8 passes. Separate reads for nodes and subscribers
  // would come to about 12.
  EXPECT_GE(queries[0], 2 * (rounds - 1));
  EXPECT_LE(queries[0], 2 * (rounds + 1));
  // Several rounds have read the same 3 and 4 by now. The total is still 7, so unchanged counters
  // were not counted again.
  EXPECT_EQ(f.subscriber(sub)["traffic_total"], 7);

  // A server that accepts and never answers holds up only its own part of a
  // round: b's node over its limit is stopped while a's login still waits.
  a.set_silent(true);
  ASSERT_EQ(f.api.put("/api/nodes/" + std::to_string(on_b[1]) + "/settings", {{"traffic_limit", 50}}).status, 200);
  // 100 is over the limit of 50 just set, so the next round that reads this node has to stop it.
  f.set_node_counters(b, on_b[1], 100, 0);
  for (int i = 0; i < 200 && b.node_service_active(on_b[1]); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(b.node_service_active(on_b[1]));
  // No timeout in the log means a's login was still pending when b's node was stopped, so b's part
  // did not have to wait for it.
  EXPECT_FALSE(logged("连接超时")) << "b's part waited for a's connection to time out";
}

}  // namespace
}  // namespace velmora
