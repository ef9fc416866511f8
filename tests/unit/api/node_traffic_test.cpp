// Traffic accounting and the fleet routes over real HTTP, against relay
// simulators whose node services run a fake Xray with counters the test sets.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/logging/manager.hpp"
#include "provisioning/xray_config.hpp"
#include "security/secrets.hpp"
#include "storage/models/node.hpp"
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

constexpr const char* kUp = "inbound>>>vless-in>>>traffic>>>uplink";
constexpr const char* kDown = "inbound>>>vless-in>>>traffic>>>downlink";

// A panel with one customer and SK5, and nodes deployed on simulators.
struct Panel {
  explicit Panel(Environment env = {}) : app(std::move(env)) {}

  TestApp app;
  ApiClient api{app};
  Database& db = *app.context().db;
  std::int64_t customer = api.create("/api/customers", {{"name", "客户"}});
  std::int64_t proxy = api.create("/api/socks5", {{"ip", "198.51.100.9"}, {"port", 1080}});

  std::int64_t add_server(const RelaySimulator& sim) {
    sim.install_xray();
    return api.create("/api/servers",
                  {{"name", "relay"}, {"ip", "127.0.0.1"}, {"ssh_port", sim.port()}, {"ssh_password", sim.password()}});
  }
  std::int64_t deploy(std::int64_t server, const std::string& name) {
    auto r = api.post("/api/nodes/deploy",
                      {{"customer_id", customer}, {"server_id", server}, {"socks5_id", proxy}, {"name", name}});
    if (r.status != 200) throw std::runtime_error("deploy: " + r.body);
    return r.json()["id"].get<std::int64_t>();
  }
  int stats_port(std::int64_t node) {
    Node n = *db::find<Node>(db, node);
    return stats_port_of(security::unseal(app.context().settings.ENCRYPTION_KEY, *n.config_json).reveal());
  }
  json node(std::int64_t id) { return api.get("/api/nodes/" + std::to_string(id)).json(); }
  json post(const std::string& path) { return api.post(path).json(); }
};

void set_counters(const RelaySimulator& sim, int stats_port, long long up, long long down) {
  sim.set_xray_counter(stats_port, kUp, up);
  sim.set_xray_counter(stats_port, kDown, down);
}

std::vector<long long> totals(Panel& p, std::int64_t id) {
  json n = p.node(id);
  return {n["traffic_up"].get<long long>(), n["traffic_down"].get<long long>(), n["traffic_total"].get<long long>()};
}

TEST(NodeTraffic, UsageSurvivesXrayRestarts) {
  RelaySimulator sim;
  Panel p;
  const std::int64_t id = p.deploy(p.add_server(sim), "n");
  const std::string base = "/api/nodes/" + std::to_string(id);
  const int port = p.stats_port(id);

  set_counters(sim, port, 100, 200);
  EXPECT_EQ(p.post(base + "/traffic/sync"),
            json({{"message", "同步成功"}, {"success", true}, {"traffic_up", 100}, {"traffic_down", 200}, {"traffic_total", 300}}));
  set_counters(sim, port, 150, 260);
  p.post(base + "/traffic/sync");
  EXPECT_EQ(totals(p, id), (std::vector<long long>{150, 260, 410}));

  // Restarted by the panel: counting starts again from zero.
  ASSERT_EQ(p.api.post(base + "/restart").status, 200);
  set_counters(sim, port, 10, 20);
  p.post(base + "/traffic/sync");
  EXPECT_EQ(totals(p, id), (std::vector<long long>{160, 280, 440}));

  // Restarted behind the panel's back: a reading below the mark is all new.
  sim.run_inside("systemctl restart xray-node-" + std::to_string(id));
  set_counters(sim, port, 5, 5);
  EXPECT_EQ(p.post(base + "/traffic/sync")["success"], true) << p.app.console();
  EXPECT_EQ(totals(p, id), (std::vector<long long>{165, 285, 450}));

  // The service is down: the read succeeds, as "0 0 ERROR:...", and adds nothing.
  sim.run_inside("systemctl stop xray-node-" + std::to_string(id));
  EXPECT_EQ(p.post(base + "/traffic/sync")["success"], true);
  EXPECT_EQ(totals(p, id), (std::vector<long long>{165, 285, 450}));
  bool warned = false;
  for (const auto& line : logging::get_log_manager().read_log_file("app.log", 200))
    warned = warned || line.find("节点 " + std::to_string(id) + " 流量获取问题: service_not_running") != std::string::npos;
  EXPECT_TRUE(warned);

  EXPECT_EQ(p.api.post(base + "/traffic/reset").body, R"({"message":"流量已重置"})");
  EXPECT_EQ(totals(p, id), (std::vector<long long>{0, 0, 0}));
  json view = p.api.get(base + "/traffic").json();
  EXPECT_EQ(view["traffic_used_percent"], 0.0);
  EXPECT_EQ(view["days_remaining"], nullptr);
  EXPECT_TRUE(view["last_sync"].is_string());
}

TEST(NodeTraffic, LimitsStopNodesAndRestartAllBringsThemBack) {
  RelaySimulator sim;
  Panel p;
  const std::int64_t server = p.add_server(sim);
  const std::int64_t over = p.deploy(server, "over"), expired = p.deploy(server, "expired"), fine = p.deploy(server, "fine");
  set_counters(sim, p.stats_port(over), 600, 600);
  p.post("/api/nodes/" + std::to_string(over) + "/traffic/sync");
  p.api.put("/api/nodes/" + std::to_string(over) + "/settings", {{"traffic_limit", 1000}});
  p.api.put("/api/nodes/" + std::to_string(expired) + "/settings", {{"expire_at", "2001-01-01T00:00:00"}});

  json checked = p.post("/api/nodes/check-limits");
  EXPECT_EQ(checked, json({{"message", "检查完成，已停止 2 个节点"}, {"stopped_nodes", {over, expired}}}));
  EXPECT_NE(p.app.console().find("节点 " + std::to_string(over) + " (over) 已自动停止: 流量已超限"), std::string::npos);
  EXPECT_NE(p.app.console().find("节点 " + std::to_string(expired) + " (expired) 已自动停止: 套餐已过期"), std::string::npos);
  EXPECT_FALSE(sim.node_service_active(over));
  EXPECT_TRUE(sim.node_service_active(fine));
  EXPECT_EQ(p.node(over)["status"], "stopped");
  EXPECT_EQ(p.node(over)["is_traffic_exceeded"], true);
  EXPECT_EQ(p.node(expired)["is_expired"], true);
  EXPECT_EQ(p.post("/api/nodes/check-limits")["stopped_nodes"], json::array()) << "stopped nodes are not examined";

  json restarted = p.post("/api/nodes/restart-all");
  EXPECT_EQ(restarted, json({{"message", "恢复完成: 成功 2 个, 失败 0 个"}, {"success", 2}, {"failed", 0}, {"failed_nodes", json::array()}}));
  EXPECT_TRUE(sim.node_service_active(over));
  EXPECT_EQ(p.node(over)["is_traffic_exceeded"], true) << "flags are left as they are";
  EXPECT_EQ(p.post("/api/nodes/restart-all"), json({{"message", "没有需要恢复的节点"}, {"success", 0}, {"failed", 0}}));

  json diagnosis = p.api.get("/api/nodes/" + std::to_string(fine) + "/traffic/debug").json();
  EXPECT_EQ(diagnosis["success"], true);
  const std::string report = diagnosis["output"];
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
  Server unreachable = test::seed_server(db, "127.0.0.1");
  unreachable.ssh_port = test::unused_loopback_port();
  db.write([&] { db::update(db, unreachable); });
  const Node lost = test::seed_node(db, p.customer, unreachable.id, p.proxy, "lost", NodeStatus::RUNNING);
  const Node orphan = test::seed_node(db, p.customer, 999, p.proxy, "orphan", NodeStatus::RUNNING);

  EXPECT_EQ(p.post("/api/nodes/traffic/sync-all"),
            json({{"message", "同步完成: 成功 1 个, 失败 1 个, 跳过 1 个"}, {"success", 1}, {"failed", 1}, {"skipped", 1}}));
  EXPECT_EQ(p.post("/api/nodes/" + std::to_string(lost.id) + "/traffic/sync"),
            json({{"message", "同步失败，可能需要重新部署节点以启用流量统计"}, {"success", false}}));
  EXPECT_EQ(p.api.post("/api/nodes/" + std::to_string(orphan.id) + "/traffic/sync").json()["detail"], "服务器不存在");

  json restored = p.post("/api/nodes/restore-all-config");
  EXPECT_EQ(restored["success"], 0);
  EXPECT_EQ(restored["failed"], 3);
  ASSERT_EQ(restored["failed_nodes"].size(), 3u);
  EXPECT_EQ(restored["failed_nodes"][0]["id"], good);
  EXPECT_EQ(restored["failed_nodes"][0]["error"].get<std::string>().rfind("恢复失败: ", 0), 0u);
  EXPECT_EQ(restored["failed_nodes"][2], json({{"id", orphan.id}, {"name", "orphan"}, {"error", "缺少服务器配置"}}));
}

TEST(NodeTraffic, ParallelRunsAnswerLikeSequentialOnes) {
  RelaySimulator a, b, c;
  auto answers = [&](std::int64_t parallelism) {
    Panel p(Environment{{"FLEET_PARALLELISM", std::to_string(parallelism)}});
    std::vector<std::int64_t> ids;
    for (RelaySimulator* sim : {&a, &b, &c}) {
      const std::int64_t server = p.add_server(*sim);
      for (int i = 0; i < 2; ++i) ids.push_back(p.deploy(server, "n" + std::to_string(ids.size())));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) p.api.put("/api/nodes/" + std::to_string(ids[i]) + "/settings", {{"traffic_limit", i % 2 ? 1 : 0}});
    for (std::size_t i = 0; i < ids.size(); ++i) {
      RelaySimulator& sim = i < 2 ? a : i < 4 ? b : c;
      set_counters(sim, p.stats_port(ids[i]), 10 * (i + 1), 1);
    }
    json out = json::array({p.post("/api/nodes/traffic/sync-all"), p.post("/api/nodes/check-limits")});
    std::vector<long long> used;
    for (std::int64_t id : ids) used.push_back(totals(p, id)[2]);
    out.push_back(used);
    for (std::int64_t id : ids) p.api.del("/api/nodes/" + std::to_string(id));
    return out;
  };
  const json sequential = answers(1);
  EXPECT_EQ(answers(8), sequential);
  EXPECT_EQ(sequential[0]["success"], 6);
  EXPECT_EQ(sequential[1]["stopped_nodes"].size(), 3u);
}

TEST(NodeTraffic, TheIntervalRunEnforcesLimitsByItself) {
  RelaySimulator sim;
  Panel p(Environment{{"TRAFFIC_CHECK_INTERVAL", "1"}});
  const std::int64_t id = p.deploy(p.add_server(sim), "n");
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
}

}  // namespace
}  // namespace velmora
