// The nodes routes over real HTTP against the relay simulator, whose node
// services really run (a fake Xray listening on each node's ports).
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "core/logging/manager.hpp"
#include "operations/node_control.hpp"
#include "provisioning/deploy_service.hpp"
#include "provisioning/xray_config.hpp"
#include "security/base64.hpp"
#include "security/digest.hpp"
#include "security/secrets.hpp"
#include "storage/models/domain.hpp"
#include "storage/models/node.hpp"
#include "storage/repository.hpp"
#include "support/api_client.hpp"
#include "support/qr_reader.hpp"
#include "support/relay_simulator.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::ApiClient;
using test::decode_qr;
using test::RelaySimulator;
using test::TestApp;

// Turns raw bytes into the text form that the installer digest setting takes: two digits per byte,
// so a 32-byte SHA-256 digest gives 64 characters.
std::string hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The byte is read as unsigned so both indexes stay within 0 to 15: 0xe5 gives 14 and 5, hence
  // "e5". A signed char would make the shifted index negative for bytes from 0x80 up.
  for (unsigned char c : bytes) (out += kHex[c >> 4]) += kHex[c & 15];
  return out;
}

// A simulated relay server, a panel whose installer setting points at the
// fake Xray installer served inside it, and a customer, server and SK5.
struct Fleet {
  explicit Fleet(bool installer_digest_matches = true) : digest_matches(installer_digest_matches) {}

  // Members are initialized in the order they are declared, and the later ones depend on it: the
  // app's settings read this flag and the URL, the URL needs the running simulator, and the rows
  // are created through the app. Destruction runs backwards, so the app goes before the simulator
  // it talks to.
  bool digest_matches;
  RelaySimulator sim;
  std::string installer_url = sim.serve_file_over_http("/xray/install-release.sh", RelaySimulator::xray_installer());
  // The expected digest is computed from the same script the simulator serves, so the check
  // passes. With the flag false it is 64 zero digits, which has the right length but does not
  // match the script.
  TestApp app{Environment{
      {"XRAY_INSTALL_SCRIPT_URL", installer_url},
      {"XRAY_INSTALL_SCRIPT_SHA256",
       digest_matches ? hex(security::sha256(RelaySimulator::xray_installer())) : std::string(64, '0')}}};
  ApiClient api{app};
  Database& db = *app.context().db;
  std::int64_t customer = api.create("/api/customers", {{"name", "张三"}});
  // The address, port and password are those of the simulator, so deployments log in there. The
  // region also matters: a deployment without a name is called after the customer and the region,
  // "张三-东京".
  std::int64_t server = api.create("/api/servers", {{"name", "东京-1"},
                                                {"ip", "127.0.0.1"},
                                                {"ssh_port", sim.port()},
                                                {"ssh_password", sim.password()},
                                                {"region", "东京"}});
  // The password mixes non-ASCII text, a quote and two command substitutions. Should a shell ever
  // expand it on the way to the server, /tmp/marker would appear there.
  std::int64_t proxy = api.create("/api/socks5", {{"ip", "198.51.100.9"}, {"port", 1080}, {"username", "u"},
                                              {"password", "密码\"$(touch /tmp/marker)`id`"}});

  json deploy_body(json extra = json::object()) const {
    json body = {{"customer_id", customer}, {"server_id", server}, {"socks5_id", proxy}};
    // Keys in `extra` replace those of the base body and new keys are added: {"socks5_id", 999}
    // swaps out the seeded proxy, while {"name", "a"} is simply put beside the three ids.
    body.update(extra);
    return body;
  }
  test::HttpResult deploy(json extra = json::object()) const { return api.post("/api/nodes/deploy", deploy_body(extra)); }
  std::string stored_config(std::int64_t id) {
    // Both the row and its sealed config are dereferenced unchecked, so `id` must belong to a node
    // whose deployment got as far as storing a config. Seeded nodes may have none.
    Node n = *db::find<Node>(db, id);
    return security::unseal(app.context().settings.ENCRYPTION_KEY, *n.config_json).reveal();
  }
  std::string path(std::int64_t id, const std::string& rest = "") const {
    return "/api/nodes/" + std::to_string(id) + rest;
  }
  // A process of the simulated server listening on `port`.
  void occupy(int port) const {
    // The listener is detached, with its streams redirected, so it outlives the command that
    // starts it. The loop then waits up to about five seconds for the port to show up, so a
    // deployment started next sees it as taken. The colon and the trailing space make the match
    // exact: 443 matches neither 8443 nor 4430.
    sim.run_inside("setsid python3 -c 'import socket,time; s=socket.socket(); s.bind((\"0.0.0.0\"," +
                   std::to_string(port) + ")); s.listen(); time.sleep(3600)' </dev/null >/dev/null 2>&1 & "
                   "for i in $(seq 50); do ss -tln | grep -q ':" + std::to_string(port) + " ' && exit 0; sleep 0.1; done");
  }
};

TEST(Nodes, DeployRealityEndToEnd) {
  Fleet f;
  auto r = f.deploy();
  ASSERT_EQ(r.status, 200) << r.body;
  json node = r.json();
  const std::int64_t id = node["id"];
  EXPECT_EQ(node["status"], "running");
  EXPECT_EQ(node["name"], "张三-东京");
  EXPECT_EQ(node["listen_port"], 443);
  EXPECT_EQ(node["protocol"], "vless-reality");
  EXPECT_EQ(node["customer_name"], "张三");
  EXPECT_EQ(node["server_ip"], "127.0.0.1");
  EXPECT_EQ(node["socks5_info"], "198.51.100.9:1080");
  EXPECT_EQ(node["reality_dest"], "www.microsoft.com:443");
  // Secret and internal columns must stay out of the node's JSON; the config is handed out by the
  // share route instead.
  for (const char* secret : {"reality_private_key", "config_json", "reality_server_names"})
    EXPECT_FALSE(node.contains(secret)) << secret;

  // On the server: Xray installed by the checked installer, the file, the unit, a running service.
  EXPECT_TRUE(f.sim.exists("/usr/local/bin/xray"));
  const std::string config = f.stored_config(id);
  // The file on the server is the stored config byte for byte plus one final newline. The upgrade
  // test relies on the same form.
  EXPECT_EQ(f.sim.file("/etc/xray/config_" + std::to_string(id) + ".json"), config + "\n");
  EXPECT_EQ(stats_port_of(config), 10085);
  EXPECT_NE(config.find("\\u5bc6\\u7801\\\"$(touch /tmp/marker)`id`"), std::string::npos) << "password as JSON text";
  // No marker means that no shell on the server expanded the password while the config was being
  // written.
  EXPECT_FALSE(f.sim.exists("/tmp/marker"));
  EXPECT_NE(f.sim.file("/etc/systemd/system/xray-node-" + std::to_string(id) + ".service")
                .find("ExecStart=/usr/local/bin/xray run -config /etc/xray/config_" + std::to_string(id) + ".json"),
            std::string::npos);
  EXPECT_TRUE(f.sim.node_service_active(id));

  // Stored: secrets sealed, the server-name list as JSON text.
  Node row = *db::find<Node>(f.db, id);
  EXPECT_EQ(row.reality_server_names, R"(["www.microsoft.com"])");
  // The proxy's address is part of the plain config, so finding it in the stored token would mean
  // the config was saved unsealed.
  EXPECT_EQ(row.config_json->token().find("198.51.100.9"), std::string::npos);
  // The config must carry the unsealed private key, since Xray reads it as it is. The sealed token
  // appearing there would give a node that cannot work.
  EXPECT_EQ(config.find(row.reality_private_key->token()), std::string::npos);
  EXPECT_NE(config.find(security::unseal(f.app.context().settings.ENCRYPTION_KEY, *row.reality_private_key).reveal()),
            std::string::npos);

  // Share: the link, its QR code read back, the document.
  json share = f.api.get(f.path(id, "/share")).json();
  EXPECT_EQ(share["share_link"], node["share_link"]);
  // A search with rfind that may only match at position 0 is a "starts with" test; the link's
  // parameters and its name are left open here.
  EXPECT_EQ(share["share_link"].get<std::string>().rfind("vless://" + node["uuid"].get<std::string>() + "@127.0.0.1:443?", 0), 0u);
  EXPECT_EQ(decode_qr(share["qrcode_base64"]), share["share_link"]);
  EXPECT_EQ(share["config_json"], config);
  // The deployment's answer and a later read give the same JSON, so a client may use either one.
  EXPECT_EQ(f.api.get(f.path(id)).json(), node);
}

TEST(Nodes, PortTiersAndTheConsoleLine) {
  Fleet f;
  // A foreign process holds the port and no node row mentions it, so the deployment can only learn
  // of it by asking the server.
  f.occupy(443);
  json first = f.deploy().json();
  EXPECT_EQ(first["listen_port"], 8443) << first.dump();
  EXPECT_NE(f.app.console().find("端口 443 已被占用，自动切换到端口 8443"), std::string::npos);
  // With 8443 held by the first node, these four use up the rest of the preferred ports, and the
  // next deployment has to move on to the range that starts at 10000.
  for (int p : {2053, 2083, 2087, 2096}) f.occupy(p);
  json third = f.deploy().json();  // 443 and the preferred ports taken (8443 by the first node)
  EXPECT_EQ(third["listen_port"], 10000) << third.dump();
  // A port named in the request is used as given, without going through the preferred ones.
  json asked = f.deploy({{"listen_port", 20000}}).json();
  EXPECT_EQ(asked["listen_port"], 20000);
}

// The page picks the task's id, asks for its events, then starts the
// deployment: the lines come while the deployment runs, in order, and the
// answer is the one it always was.
TEST(Nodes, ADeploymentIsATaskWhoseLinesStreamBeforeItsAnswer) {
  Fleet f;
  const std::string auth = f.app.login();
  const std::string id = "page-deploy-0001";
  test::RawConnection events(f.app.port());
  // The subscription goes out before any task has this id, so the events route has to accept an id
  // it does not know yet and hold the connection open.
  ASSERT_TRUE(events.send("GET /api/tasks/" + id + "/events HTTP/1.1\r\nHost: panel\r\n" + auth + "\r\n\r\n"));
  // The deploy request blocks until the deployment is over, so it runs on its own thread while
  // this one reads the event stream.
  auto deployment = std::async(std::launch::async, [&] {
    return test::http_request("POST", f.app.url("/api/nodes/deploy"), f.deploy_body().dump(),
                              {auth, "Content-Type: application/json", "X-Task-Id: " + id});
  });
  std::string stream = events.receive(60000, "[*] 安装 Xray");
  ASSERT_NE(stream.find("[*] 安装 Xray"), std::string::npos) << stream;
  // A zero wait only asks whether the answer is there. It must not be: otherwise the lines could
  // have been held back and sent in one go at the end.
  EXPECT_EQ(deployment.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the lines arrive while the deployment still runs";
  // The rest is appended to what was already read, so the checks below see the whole stream from
  // the HTTP status line to the end event.
  stream += events.receive(60000, "event: end");
  const auto answer = deployment.get();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("x-task-id"), id);
  const json node = answer.json();

  EXPECT_NE(stream.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(stream.find("Content-Type: text/event-stream"), std::string::npos);
  // Each search starts where the previous line was found, so the loop checks the order of the
  // lines and not just their presence.
  std::size_t at = 0;
  for (const std::string line : {"[*] 连接服务器 东京-1 (127.0.0.1:", "[*] 使用端口 443，节点 #", "[*] 安装 Xray",
                                 "[*] 部署完成: 张三-东京", "event: end"}) {
    const std::size_t found = stream.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " after " << at << " in\n" << stream;
    at = found;
  }
  const std::size_t data = stream.find("data: ", at);
  // The JSON lies between the "data: " prefix, six characters long, and the end of that line. With
  // the prefix at 100 and the newline at 150, this takes 44 characters from 106 on.
  const json end = json::parse(stream.substr(data + 6, stream.find('\n', data) - data - 6));
  EXPECT_EQ(end["state"], "succeeded");
  EXPECT_EQ(end["kind"], "deploy");
  EXPECT_EQ(end["object"]["id"], node["id"]);
  EXPECT_EQ(end["object"]["name"], "张三-东京 @ 东京-1");
  EXPECT_EQ(end["retry"]["url"], "/api/nodes/deploy");
  // The task keeps the request body as it was sent, so posting it to the retry URL repeats the
  // same deployment.
  EXPECT_EQ(end["retry"]["body"], f.deploy_body());
  // The SSH password must not leak into the lines, which anyone following the task can read.
  EXPECT_EQ(stream.find(f.sim.password()), std::string::npos);

  // The list and the task itself; a failure keeps its reason.
  EXPECT_EQ(f.api.post("/api/nodes/deploy", f.deploy_body({{"socks5_id", 999}})).status, 404);
  const json list = f.api.get("/api/tasks").json();
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["running"], 0);
  // The newest task comes first: the refused deployment is item 0 and the earlier successful one
  // item 1.
  EXPECT_EQ(list["items"][0]["state"], "failed");
  EXPECT_EQ(list["items"][0]["result"], "SK5不存在");
  EXPECT_EQ(list["items"][1]["id"], id);
  const json task = f.api.get("/api/tasks/" + id).json();
  EXPECT_EQ(task["lines"].size(), end["line_count"]);
  EXPECT_EQ(task["lines"][0]["text"].get<std::string>().rfind("[*] 连接服务器", 0), 0u);
  // A finished task's events are its lines and its end, at once; ?after= skips lines.
  const std::string replay =
      test::raw_exchange(f.app.port(), "GET /api/tasks/" + id + "/events?after=2 HTTP/1.1\r\nHost: p\r\n" + auth + "\r\n\r\n");
  EXPECT_EQ(replay.find("[*] 连接服务器"), std::string::npos);
  EXPECT_NE(replay.find("id: 3\n"), std::string::npos);
  EXPECT_NE(replay.find("event: end"), std::string::npos);
  EXPECT_EQ(f.api.get("/api/tasks/no-such-task").status, 404);
  EXPECT_EQ(test::http_request("GET", f.app.url("/api/tasks")).status, 401);
  EXPECT_EQ(f.api.get("/api/tasks?limit=500").status, 422);
}

TEST(Nodes, SeveralNodesOnOneServerRunSideBySide) {
  Fleet f;
  // Xray is put in place beforehand so the deployments can skip the installer; the curl check
  // further down depends on it.
  f.sim.install_xray();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto r = f.deploy({{"name", "n" + std::to_string(i)}});
    ASSERT_EQ(r.status, 200) << r.body;
    ids.push_back(r.json()["id"]);
  }
  std::vector<int> ports, stats;
  for (std::int64_t id : ids) {
    EXPECT_TRUE(f.sim.node_service_active(id)) << id;
    ports.push_back(f.api.get(f.path(id)).json()["listen_port"]);
    stats.push_back(stats_port_of(f.stored_config(id)));
  }
  // Ports are handed out in a fixed order: 443 first, then the preferred list from 8443 on. Stats
  // ports simply count up from 10085, one for each node on the server.
  EXPECT_EQ(ports, (std::vector<int>{443, 8443, 2053}));
  EXPECT_EQ(stats, (std::vector<int>{10085, 10086, 10087}));
  EXPECT_EQ(f.sim.stub_calls("curl").size(), 0u) << "Xray was there: no installer download";

  // A stopped node keeps its ports: the next deployment does not take them.
  ASSERT_EQ(f.api.post(f.path(ids[0], "/stop")).status, 200);
  json next = f.deploy().json();
  EXPECT_EQ(next["listen_port"], 2083);
  // The stats port is reserved in the same way: 10085 still belongs to the stopped node, so the
  // new one gets 10088.
  EXPECT_EQ(stats_port_of(f.stored_config(next["id"])), 10088);
  EXPECT_EQ(f.api.post(f.path(ids[0], "/restart")).status, 200);
  EXPECT_TRUE(f.sim.node_service_active(ids[0]));
}

TEST(Nodes, TwoDeploymentsStartedTogetherOnOneServer) {
  Fleet f;
  f.sim.install_xray();
  // Both requests may look for free ports at the same moment. Unless choosing a port and storing
  // it exclude each other, both would settle on 443 and 10085 and one service could not listen.
  auto a = std::async(std::launch::async, [&] { return f.deploy({{"name", "a"}}); });
  auto b = std::async(std::launch::async, [&] { return f.deploy({{"name", "b"}}); });
  json na = a.get().json(), nb = b.get().json();
  EXPECT_EQ(na["status"], "running") << na.dump();
  EXPECT_EQ(nb["status"], "running") << nb.dump();
  EXPECT_NE(na["listen_port"], nb["listen_port"]);
  EXPECT_NE(stats_port_of(f.stored_config(na["id"])), stats_port_of(f.stored_config(nb["id"])));
}

TEST(Nodes, FailedDeploymentsLeaveTheNodeInError) {
  {
    // A wrong installer digest: the installer never runs.
    Fleet wrong(false);
    auto r = wrong.deploy();
    EXPECT_EQ(r.status, 500);
    // The detail is built from the outside in: the route's text, then that of the failed script,
    // then the script's own message with its newline.
    EXPECT_EQ(r.json()["detail"], "部署失败: 部署脚本执行失败: Xray 安装脚本校验失败: SHA-256 不匹配\n") << r.body;
    EXPECT_FALSE(wrong.sim.exists("/usr/local/bin/xray"));
    // The node row is stored before the remote work starts and survives the failure, so the panel
    // can show it as an error.
    EXPECT_EQ(wrong.api.get("/api/nodes?status=error").json()["total"], 1);
  }
  Fleet f;

  // Xray that cannot start: the service fails its check.
  f.sim.write_file("/usr/local/bin/xray", "#!/bin/sh\nexit 1\n");
  // The executable bit makes sure the program really runs and exits with 1, instead of failing
  // because it may not be executed.
  f.sim.run_inside("chmod +x /usr/local/bin/xray");
  auto failed = f.deploy();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json()["detail"].get<std::string>().rfind("部署失败: 部署脚本执行失败: ", 0), 0u) << failed.body;
  // The status filter is given in capitals here and in small letters above; both spellings find
  // the node.
  EXPECT_EQ(f.api.get("/api/nodes?status=ERROR").json()["total"], 1);
}

TEST(Nodes, ADeploymentRunsOnOneConnection) {
  Fleet f;
  f.sim.install_xray();
  // The count is taken just before deploying and only the difference is compared, so earlier
  // logins do not matter.
  const int logins = f.sim.logins();
  ASSERT_EQ(f.deploy().status, 200);
  EXPECT_EQ(f.sim.logins() - logins, 1) << "ports, firewall and the deployment script over one login";

  // A server that accepts and never answers: one connection, one time limit.
  f.sim.set_silent(true);
  // Connections are counted here instead of logins, because a silent server never lets a login
  // complete. A difference of 1 shows that the timeout is not followed by another attempt.
  const int connections = f.sim.connections();
  auto r = f.deploy();
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.json()["detail"].get<std::string>().find("连接超时"), std::string::npos) << r.body;
  EXPECT_EQ(f.sim.connections() - connections, 1);
}

TEST(Nodes, ADroppedConnectionMidDeploymentWhileOtherRequestsAreServed) {
  Fleet f;
  f.sim.install_xray();
  // The deployment's service check begins with "sleep 2": there the stand-in
  // says so and waits (other sleeps wait as long as asked), and the
  // connection is cut while it waits.
  f.sim.run_inside("mkfifo /tmp/sleep.fifo");
  // Opening the fifo for reading and writing keeps the open from blocking and the read from seeing
  // end of file. A call with 2 creates /tmp/checking and then looks for /tmp/go every 0.05
  // seconds; other calls wait for the time they were given.
  f.sim.add_stub("sleep",
                 "if [[ $1 == 2 ]]; then touch /tmp/checking; until [[ -e /tmp/go ]]; do "
                 "read -rt 0.05 _ <>/tmp/sleep.fifo; done; else read -rt \"$1\" _ <>/tmp/sleep.fifo; fi; exit 0");
  auto deploying = std::async(std::launch::async, [&] { return f.deploy(); });
  // At most 600 rounds of 50 ms, about 30 seconds, for the deployment to reach its service check;
  // the assertion after the loop reports a run that never got there.
  for (int i = 0; i < 600 && !f.sim.exists("/tmp/checking"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(f.sim.exists("/tmp/checking"));
  // An ordinary request has to be answered while the deployment is stuck on the server; a handler
  // that blocked the event loop would hang here.
  EXPECT_EQ(f.api.get("/api/customers").status, 200);
  EXPECT_EQ(deploying.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the other request was answered while the deployment ran";
  f.sim.drop_connections();
  auto r = deploying.get();
  // Releases the stub, which would otherwise keep polling inside the simulator after its
  // connection is gone.
  f.sim.run_inside("touch /tmp/go");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(f.api.get("/api/nodes").json()["items"][0]["status"], "error");
}

TEST(Nodes, RestartStopDeleteAndSettings) {
  Fleet f;
  f.sim.install_xray();
  const std::int64_t id = f.deploy().json()["id"];
  EXPECT_EQ(f.api.post(f.path(id, "/stop")).body, R"({"message":"停止成功"})");
  EXPECT_FALSE(f.sim.node_service_active(id));
  EXPECT_EQ(f.api.get(f.path(id)).json()["status"], "stopped");
  EXPECT_EQ(f.api.post(f.path(id, "/restart")).body, R"({"message":"重启成功"})");
  EXPECT_EQ(f.api.get(f.path(id)).json()["status"], "running");

  // Only "restart" fails, with a message on stderr; every other systemctl call succeeds, so the
  // failure can be pinned to that one step.
  f.sim.add_stub("systemctl", "[[ $1 == restart ]] && { echo 'Job failed' >&2; exit 1; }; exit 0");
  auto failed = f.api.post(f.path(id, "/restart"));
  EXPECT_EQ(failed.status, 500);
  // The prefix stands there twice because the route puts its text before an error that already
  // begins with the same words; systemctl's message follows with its newline.
  EXPECT_EQ(failed.json()["detail"], "重启失败: 重启失败: Job failed\n");

  // Settings: a limit of 0 removes it; an expiry in the past only sets the flag.
  db::update_current<Node>(f.db, id, [](Node& n) { n.traffic_total = 150; });
  EXPECT_EQ(f.api.put(f.path(id, "/settings"), {{"traffic_limit", 100}}).body, R"({"message":"设置已更新"})");
  EXPECT_EQ(f.api.get(f.path(id)).json()["is_traffic_exceeded"], true) << "150 bytes used of 100";
  f.api.put(f.path(id, "/settings"), {{"traffic_limit", 0}, {"expire_at", "2001-01-01T00:00:00"}});
  json n = f.api.get(f.path(id)).json();
  EXPECT_EQ(n["traffic_limit"], nullptr);
  EXPECT_EQ(n["is_traffic_exceeded"], false);
  EXPECT_EQ(n["is_expired"], true);
  EXPECT_EQ(n["status"], "running");
  // Null means "leave as it is", unlike 0, which removes the limit. The node must equal the
  // earlier answer in full, so the expiry from 2001 and its flag are still there.
  EXPECT_EQ(f.api.put(f.path(id, "/settings"), {{"traffic_limit", nullptr}, {"expire_at", nullptr}}).status, 200);
  EXPECT_EQ(f.api.get(f.path(id)).json(), n);

  // Now every systemctl call fails, including the stop that belongs to a deletion.
  f.sim.add_stub("systemctl", "exit 1");
  EXPECT_EQ(f.api.del(f.path(id)).body, R"({"message":"删除成功"})") << "a failed stop does not keep the node";
  EXPECT_EQ(f.api.get(f.path(id)).status, 404);
}

TEST(Nodes, ListFiltersAndErrors) {
  Fleet f;
  Database& db = f.db;
  // The second proxy has an address of its own, so a keyword taken from it can match only the node
  // "beta".
  const Socks5Proxy other = test::seed_proxy(db, "203.0.113.50");
  // Seeded nodes are plain rows with nothing running on the server, which is enough for filters
  // and lookups.
  test::seed_node(db, f.customer, f.server, f.proxy, "alpha", NodeStatus::RUNNING);
  test::seed_node(db, f.customer, f.server, other.id, "beta", NodeStatus::STOPPED);
  auto total = [&](const std::string& q) { return f.api.get("/api/nodes" + q).json()["total"].get<int>(); };
  EXPECT_EQ(total(""), 2);
  EXPECT_EQ(total("?keyword=alp"), 1);
  EXPECT_EQ(total("?keyword=113.50"), 1) << "a keyword in the SK5's address";
  EXPECT_EQ(total("?status=running"), 1);
  EXPECT_EQ(total("?status=RUNNING"), 1);
  // An unknown status is a filter that matches nothing, not a bad request.
  EXPECT_EQ(total("?status=bogus"), 0);
  EXPECT_EQ(total("?server_id=" + std::to_string(f.server)), 2);
  // Zero counts as a real id that no server has; taking it for "no filter" would return both
  // nodes.
  EXPECT_EQ(total("?server_id=0"), 0);
  // A page past the end is empty but still reports the full total, so a pager can find its way
  // back.
  json beyond = f.api.get("/api/nodes?page=9").json();
  EXPECT_EQ(beyond["items"], json::array());
  EXPECT_EQ(beyond["total"], 2);
  for (const char* q : {"?page=0", "?page_size=0", "?page_size=101"}) EXPECT_EQ(f.api.get(std::string("/api/nodes") + q).status, 422) << q;

  // Each case changes one field of a valid body. A null detail means that only the status is
  // compared: missing records answer 404 with a text of their own, while values out of range or
  // unknown answer 422.
  const struct {
    json extra;
    int status;
    const char* detail;
  } refused[] = {
      {{{"customer_id", 999}}, 404, "客户不存在"},
      {{{"server_id", 999}}, 404, "服务器不存在"},
      {{{"socks5_id", 999}}, 404, "SK5不存在"},
      {{{"domain_id", 999}}, 404, "域名不存在"},
      {{{"listen_port", 0}}, 422, nullptr},
      {{{"listen_port", 65536}}, 422, nullptr},
      {{{"protocol", "vmess"}}, 422, nullptr},
  };
  for (const auto& c : refused) {
    auto r = f.deploy(c.extra);
    EXPECT_EQ(r.status, c.status) << c.extra.dump();
    if (c.detail) {
      EXPECT_EQ(r.json()["detail"], c.detail) << c.extra.dump();
    }
  }
  EXPECT_EQ(total(""), 2) << "nothing stored";
  EXPECT_EQ(f.api.get("/api/nodes/999").json()["detail"], "节点不存在");
  EXPECT_EQ(f.api.post("/api/nodes/999/restart").status, 404);

  // A node whose server row is gone: restart names the server, delete still works.
  Node orphan = test::seed_node(db, f.customer, 999, f.proxy, "orphan", NodeStatus::RUNNING);
  EXPECT_EQ(f.api.post(f.path(orphan.id, "/stop")).json()["detail"], "服务器不存在");
  json shown = f.api.get(f.path(orphan.id)).json();
  EXPECT_EQ(shown["server_name"], "未知");
  EXPECT_EQ(f.api.del(f.path(orphan.id)).status, 200);
  // A node that was never deployed has no link and no config; the share route answers with empty
  // strings instead of an error.
  json share = f.api.get(f.path(test::seed_node(db, f.customer, f.server, f.proxy, "bare", NodeStatus::RUNNING).id, "/share")).json();
  EXPECT_EQ(share, json({{"share_link", ""}, {"qrcode_base64", ""}, {"config_json", ""}}));
}

TEST(Nodes, HostileNamesStayText) {
  Fleet f;
  f.sim.install_xray();
  // Besides quotes and command substitutions, the name has a line reading only XRAY_CONFIG, which
  // would end a here-document using that word as its delimiter.
  const std::string hostile = "x'\"$(touch /tmp/marker)`touch /tmp/marker2`\nXRAY_CONFIG\n节点";
  // A Reality target or server name that is no host name would reach the
  // share links' parameters: refused at its field, nothing deployed.
  auto refused = f.deploy({{"name", hostile},
                           {"reality_dest", "a.com:443$(touch /tmp/marker3)"},
                           {"reality_server_names", json::array({"b\"c", "$(touch /tmp/marker4)", "中文.com"})}});
  ASSERT_EQ(refused.status, 422) << refused.body;
  std::vector<json> fields;
  // The parsed answer is kept in a variable because the loop runs over a part of it. Looping over
  // refused.json()["detail"] directly would leave a reference into a temporary that is already
  // destroyed before C++23.
  const json problems = refused.json();
  for (const json& d : problems["detail"]) fields.push_back(d["loc"]);
  // Every bad field is reported in one answer, and list entries are named by their index, so a
  // form can mark all of them at once.
  EXPECT_EQ(fields, (std::vector<json>{json::array({"body", "reality_dest"}),
                                       json::array({"body", "reality_server_names", 0}),
                                       json::array({"body", "reality_server_names", 1}),
                                       json::array({"body", "reality_server_names", 2})}));
  EXPECT_EQ(f.api.get("/api/nodes").json()["total"], 0);

  // The same hostile name with a valid target and valid server names: the name alone is no reason
  // to refuse and must come back unchanged.
  auto r = f.deploy({{"name", hostile},
                     {"reality_dest", "a.com:443"},
                     {"reality_server_names", json::array({"b.example.com", "xn--fiq228c.com"})}});
  ASSERT_EQ(r.status, 200) << r.body;
  json node = r.json();
  EXPECT_EQ(node["name"], hostile);
  for (const char* m : {"/tmp/marker", "/tmp/marker2", "/tmp/marker3", "/tmp/marker4"}) EXPECT_FALSE(f.sim.exists(m)) << m;
  const std::string config = f.stored_config(node["id"]);
  // The raw string fixes the layout as well as the values, including the indentation; a change in
  // how the config is printed shows up here.
  EXPECT_NE(config.find(R"X("serverNames": [
            "b.example.com",
            "xn--fiq228c.com"
          ])X"),
            std::string::npos)
      << config;
  EXPECT_TRUE(f.sim.node_service_active(node["id"]));

  // An empty list stays empty; the link then names the default host.
  json empty = f.deploy({{"reality_server_names", json::array()}}).json();
  EXPECT_NE(f.stored_config(empty["id"]).find("\"serverNames\": []"), std::string::npos);
  EXPECT_NE(empty["share_link"].get<std::string>().find("sni=www.microsoft.com"), std::string::npos);
}

TEST(Nodes, TlsWsDeployment) {
  Fleet f;
  f.sim.install_xray();
  // A certificate good for 60 more days is kept as it is.
  f.sim.install_certificate("relay.example.com", 60);
  // Kept for comparison afterwards: a renewal would replace the file's content, so equality shows
  // that the certificate was left alone.
  const std::string held = f.sim.file("/etc/letsencrypt/live/relay.example.com/fullchain.pem");
  const std::int64_t domain = f.api.create("/api/domains", {{"domain", "relay.example.com"}});
  auto r = f.deploy({{"protocol", "vless-tls-ws"}, {"domain_id", domain}});
  ASSERT_EQ(r.status, 200) << r.body;
  json node = r.json();
  EXPECT_EQ(f.sim.file("/etc/letsencrypt/live/relay.example.com/fullchain.pem"), held);
  // The hook is installed even when the certificate is kept, so later renewals can still reach the
  // nodes.
  EXPECT_TRUE(f.sim.exists("/etc/letsencrypt/renewal-hooks/deploy/velmora-xray-nodes"));
  const json record = f.api.get("/api/domains/" + std::to_string(domain)).json();
  EXPECT_EQ(record["ssl_status"], "valid");
  const auto expires = DateTime::parse_iso(record["ssl_expire_at"].get<std::string>());
  ASSERT_TRUE(expires);
  // The expiry is read from the certificate on the server. A day of room on both sides of the 60
  // allows for the time between making it and checking it.
  EXPECT_GT(*expires, DateTime::now().plus_days(59));
  EXPECT_LT(*expires, DateTime::now().plus_days(61));
  const Domain row = *db::find<Domain>(f.db, domain);
  EXPECT_EQ(row.ssl_cert_path, "/etc/letsencrypt/live/relay.example.com/fullchain.pem");
  EXPECT_EQ(row.ssl_key_path, "/etc/letsencrypt/live/relay.example.com/privkey.pem");
  EXPECT_EQ(node["protocol"], "vless-tls-ws");
  EXPECT_EQ(node["domain_name"], "relay.example.com");
  const std::string config = f.stored_config(node["id"]);
  EXPECT_NE(config.find("\"network\": \"ws\""), std::string::npos);
  // The xtls-rprx-vision flow does not go with a WebSocket transport, so it must not be carried
  // over from the Reality config.
  EXPECT_EQ(config.find("xtls-rprx-vision"), std::string::npos);
  // Here the node's own inbound is at index 1, so adding or moving an inbound in the config
  // builder means changing this index.
  const json tls = json::parse(config)["inbounds"][1]["streamSettings"]["tlsSettings"];
  EXPECT_EQ(tls["serverName"], "relay.example.com");
  EXPECT_EQ(tls["certificates"][0]["keyFile"], "/etc/letsencrypt/live/relay.example.com/privkey.pem");
  const std::string link = node["share_link"];
  // The domain appears both as the TLS name and as the WebSocket host, and the slash of the path
  // /ws is percent-encoded as %2F.
  EXPECT_NE(link.find("?type=ws&encryption=none&security=tls&sni=relay.example.com&host=relay.example.com&path=%2Fws#"),
            std::string::npos)
      << link;

  // Without a domain: refused, nothing stored.
  const std::int64_t nodes = db::count<Node>(f.db, "");
  // A domain id of 0 is treated like a missing one and gets the same answer, not the 404 of an
  // unknown domain.
  for (const json& extra : {json{{"protocol", "vless-tls-ws"}}, json{{"protocol", "vless-tls-ws"}, {"domain_id", 0}}}) {
    auto refused = f.deploy(extra);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.json(), json({{"detail", "TLS-WS 节点需要绑定域名"}}));
  }
  // A name no certificate can be issued for: refused before any remote work.
  for (const char* name : {"Relay.example.com", "203.0.113.7", "*.example.com", "relay.example.com;id"}) {
    auto refused = f.deploy({{"protocol", "vless-tls-ws"}, {"domain_id", f.api.create("/api/domains", {{"domain", name}})}});
    EXPECT_EQ(refused.status, 400) << name;
    EXPECT_EQ(refused.json(), json({{"detail", "域名格式无效，无法申请证书"}})) << name;
  }
  EXPECT_EQ(db::count<Node>(f.db, ""), nodes);
}

// A certificate about to expire must be renewed first; when the ACME server
// cannot be reached the node is not started and both records say error.
TEST(Nodes, TlsWsDeploymentStopsWhenNoCertificateCanBeHad) {
  Fleet f;
  f.sim.install_xray();
  // With five days left the certificate is still valid but too close to its end to be kept, which
  // sends the deployment down the renewal path.
  f.sim.install_certificate("relay.example.com", 5);
  const std::string held = f.sim.file("/etc/letsencrypt/live/relay.example.com/fullchain.pem");
  const std::int64_t domain = f.api.create("/api/domains", {{"domain", "relay.example.com"}});
  auto r = f.deploy({{"protocol", "vless-tls-ws"}, {"domain_id", domain}});
  ASSERT_EQ(r.status, 500) << r.body;
  // The renewal moves the existing certificate out of the way, so a failure has to put it back or
  // the server would be left without one.
  EXPECT_EQ(f.sim.file("/etc/letsencrypt/live/relay.example.com/fullchain.pem"), held)
      << "the certificate put there by hand is back in place";
  const std::string detail = r.json()["detail"];
  EXPECT_EQ(detail.rfind("部署失败: 部署脚本执行失败: ", 0), 0u) << detail;
  EXPECT_NE(detail.find("127.0.0.1"), std::string::npos) << "certbot's reason names the directory: " << detail;
  const Node node = db::select<Node>(f.db, "")[0];
  EXPECT_EQ(node.status, NodeStatus::ERROR);
  // The certificate step comes before the config file and the service, so a failure there leaves
  // neither behind.
  EXPECT_FALSE(f.sim.exists("/etc/xray/config_" + std::to_string(node.id) + ".json"));
  EXPECT_FALSE(f.sim.node_service_active(node.id));
  EXPECT_EQ(f.api.get("/api/domains/" + std::to_string(domain)).json()["ssl_status"], "error");
}

// Runs an operation on the application's event loop and waits for it.
template <class Op>
void on_loop(TestApp& app, Op op) {
  // Waiting on the future also rethrows what the coroutine threw, which is how the test below can
  // catch a DeployError. It must be called from a thread other than the loop's own: that one would
  // wait for itself.
  asio::co_spawn(app.context().loop, std::move(op), asio::use_future).get();
}

TEST(Nodes, UpgradeKeepsABackupAndRestorePutsItBack) {
  Fleet f;
  f.sim.install_xray();
  const std::int64_t id = f.deploy().json()["id"];
  const std::string file = "/etc/xray/config_" + std::to_string(id) + ".json";
  AppContext& ctx = f.app.context();
  const Server server = *db::find<Server>(f.db, f.server);
  // A copy taken before any upgrade; its sealed config is compared with the stored one at the end.
  const Node node = *db::find<Node>(f.db, id);
  const Socks5Proxy proxy = *db::find<Socks5Proxy>(f.db, f.proxy);

  try {
    // No upgrade has run yet, so there is no backup to restore and the operation has to fail
    // instead of touching the running config.
    on_loop(f.app, operations::restore_node_config(f.db, *ctx.relay, server, node));
    ADD_FAILURE() << "restored without a backup";
  } catch (const DeployError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("恢复失败: ", 0), 0u) << e.what();
  }

  std::string edited = f.stored_config(id);
  // Nine is the length of "warning" with its two quotes. The edit exists only on the server, so
  // the file can now be told apart from the stored config.
  edited.replace(edited.find("\"warning\""), 9, "\"info\"");
  f.sim.write_file(file, edited + "\n");
  // The upgrade overwrites the edit with a config made from the stored values, after saving the
  // edited file beside it.
  on_loop(f.app, operations::upgrade_node_config(f.db, *ctx.relay, server, node, proxy));
  EXPECT_EQ(f.sim.file(file), f.stored_config(id) + "\n") << "rebuilt from the stored values";
  std::vector<std::string> backups;
  for (const std::string& name : f.sim.list_dir("/etc/xray"))
    if (name.rfind("config_" + std::to_string(id) + ".json.bak.", 0) == 0) backups.push_back(name);
  ASSERT_EQ(backups.size(), 1u);
  // The backup's name ends in a suffix of exactly 14 characters after ".json.bak.".
  EXPECT_EQ(backups[0].size(), ("config_" + std::to_string(id) + ".json.bak.").size() + 14);
  EXPECT_EQ(f.sim.file("/etc/xray/" + backups[0]), edited + "\n");

  // The restore brings back the edited file, not the rebuilt one, and the service has to be
  // running on it again afterwards.
  on_loop(f.app, operations::restore_node_config(f.db, *ctx.relay, server, node));
  EXPECT_EQ(f.sim.file(file), edited + "\n");
  EXPECT_TRUE(f.sim.node_service_active(id));
  EXPECT_EQ(db::find<Node>(f.db, id)->config_json, node.config_json) << "storage untouched";
}

TEST(Nodes, AnInterruptedDeploymentIsAnErrorAfterRestart) {
  test::TempDir base;
  // Both records are declared outside the block because their ids are needed once the first
  // application is gone.
  Node n;
  Domain d;
  {
    TestApp first;
    Database& db = *first.context().db;
    const Customer c = test::seed_customer(db, "c");
    const Server s = test::seed_server(db);
    const Socks5Proxy p = test::seed_proxy(db);
    // Storing the node as DEPLOYING with nothing working on it reproduces what a process leaves
    // behind when it ends in the middle of a deployment.
    n = test::seed_node(db, c.id, s.id, p.id, "half", NodeStatus::DEPLOYING);
    // And a certificate run that never finished.
    d.domain = "half.example.com";
    d.ssl_status = SSLStatus::PENDING;
    db.write([&] { db::insert(db, d); });
    // The data is copied out while the first application's directory still exists; `base` outlives
    // both applications and carries it to the second.
    std::filesystem::copy(first.base() / "data", base.path() / "data", std::filesystem::copy_options::recursive);
  }
  // The callback fills the new application's directory with the old data, so its startup finds the
  // unfinished records and marks them as errors.
  TestApp again({}, [&](const std::filesystem::path& dir) {
    std::filesystem::copy(base.path() / "data", dir / "data", std::filesystem::copy_options::recursive);
  });
  EXPECT_EQ(db::find<Node>(*again.context().db, n.id)->status, NodeStatus::ERROR);
  EXPECT_EQ(db::find<Domain>(*again.context().db, d.id)->ssl_status, SSLStatus::ERROR);
  bool logged = false, domain_logged = false;
  // The flags only ever turn true, so the two messages may stand in either order among the lines
  // that are read.
  for (const auto& line : logging::get_log_manager().read_log_file("app.log", 200)) {
    logged = logged || line.find("部署被中断的节点已标记为错误: #" + std::to_string(n.id)) != std::string::npos;
    domain_logged = domain_logged || line.find("证书申请被中断的域名已标记为错误: half.example.com") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(domain_logged);
}

TEST(Nodes, ADatabaseHeldElsewhereDuringADeploymentAnswers503) {
  Fleet f;
  // Another writer holds the file: the deployment reads, then cannot store the node.
  SQLite::Database other((f.app.base() / "data" / "app.db").string(), SQLite::OPEN_READWRITE);
  // IMMEDIATE takes SQLite's write lock at once rather than at the first write, so the deployment
  // is sure to find it held.
  other.exec("BEGIN IMMEDIATE");
  auto r = f.deploy();
  // Released only after the answer is in: the 503 is given while the lock is still held, and the
  // deployment below can then write.
  other.exec("ROLLBACK");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.json()["detail"], "数据库繁忙，请稍后重试");
  EXPECT_EQ(f.deploy().status, 200) << "nothing was left half-done";
}

}  // namespace
}  // namespace velmora
