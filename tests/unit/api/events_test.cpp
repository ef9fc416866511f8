// The event trail over real HTTP: the operator's changes and logins, a
// failed deployment's reason on its node, and what each route is recorded as.
#include <gtest/gtest.h>

#include "api/event_routes.hpp"
#include "core/logging/manager.hpp"
#include "support/api_client.hpp"
#include "support/relay_simulator.hpp"
#include "support/socks5_double.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::ApiClient;
using test::TestApp;

// Checks the event trail at three points: the mapping from a route to an object and action, the
// events that real requests leave behind, and the matching lines in the log files. The mapping is
// called directly; the other tests send requests first and then read /api/events, so the sequence
// of requests decides the expected list. The helper searches a log file for a piece of text, which
// lets a test find its own line among others.
bool logged(const std::string& file, const std::string& text) {
  for (const auto& line : logging::get_log_manager().read_log_file(file, 2000))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST(EventTrail, EachRouteIsRecordedAsItsObjectAndAction) {
  struct Case {
    const char* prefix;
    const char* method;
    const char* pattern;
    const char* type;  // nullptr: not recorded
    const char* action;
    const char* id_param;
  };
  // Without a fixed last segment the method gives the action, as in PUT for update; otherwise that
  // segment does, with 2fa put in front under its own prefix. The id in the pattern can change the
  // object: a sync under subscribers that names a node_id is recorded on the node. Reads, parse
  // and logout are not recorded.
  for (const Case& c : {
           Case{"/api/customers", "POST", "", "customer", "create", ""},
           Case{"/api/customers", "PUT", "/{customer_id}", "customer", "update", "customer_id"},
           Case{"/api/customers", "DELETE", "/{customer_id}", "customer", "delete", "customer_id"},
           Case{"/api/customers", "GET", "/{customer_id}", nullptr, "", ""},
           Case{"/api/nodes", "POST", "/{node_id}/restart", "node", "restart", "node_id"},
           Case{"/api/nodes", "POST", "/deploy", "node", "deploy", ""},
           Case{"/api/nodes", "POST", "/traffic/sync-all", "fleet", "sync-all", ""},
           Case{"/api/nodes", "POST", "/{node_id}/traffic/sync", "node", "sync", "node_id"},
           Case{"/api/subscribers", "POST", "/node/{node_id}/sync", "node", "sync", "node_id"},
           Case{"/api/subscribers", "POST", "/batch", "subscriber", "batch", ""},
           Case{"/api/servers", "POST", "/{server_id}/init", "server", "init", "server_id"},
           Case{"/api/servers", "POST", "/parse", nullptr, "", ""},
           Case{"/api/socks5", "POST", "/{socks5_id}/test", "socks5", "test", "socks5_id"},
           Case{"/api/auth", "POST", "/login", "system", "login", ""},
           Case{"/api/auth", "POST", "/logout", nullptr, "", ""},
           Case{"/api/auth", "POST", "/logout-others", "system", "logout-others", ""},
           Case{"/api/auth/2fa", "POST", "/enable", "system", "2fa-enable", ""},
           Case{"/api/auth/2fa", "POST", "/disable", "system", "2fa-disable", ""},
           Case{"/api/auth/2fa", "GET", "", nullptr, "", ""},
           Case{"/api", "POST", "/system/backups", "system", "backups", ""},
       }) {
    SCOPED_TRACE(std::string(c.method) + " " + c.prefix + c.pattern);
    const auto r = api::trail_route(c.prefix, c.method, c.pattern);
    // An assertion, since the lines after it rely on both sides agreeing. Rows that are not
    // recorded leave the loop at the next line, so their null type is never compared.
    ASSERT_EQ(r.has_value(), c.type != nullptr);
    if (!r) continue;
    EXPECT_EQ(r->object_type, c.type);
    EXPECT_EQ(r->action, c.action);
    EXPECT_EQ(r->id_param, c.id_param);
  }
}

TEST(EventTrail, OperatorChangesAndLoginsWithTheirAddress) {
  TestApp app;
  // Sent by hand before the client exists, because creating the client logs in and that success is
  // itself an event. This makes the failed login the oldest entry.
  EXPECT_EQ(test::http_request("POST", app.url("/api/auth/login"), R"({"password":"wrong-one"})",
                               {"Content-Type: application/json"})
                .status,
            401);
  ApiClient api(app);
  const std::int64_t id = api.create("/api/customers", {{"name", "张三工作室"}});
  EXPECT_EQ(api.put("/api/customers/" + std::to_string(id), {{"name", "张三工作室2"}}).status, 200);
  // Refused requests are recorded too, so this 422 and the 404 below each add an event.
  EXPECT_EQ(api.put("/api/customers/" + std::to_string(id), {{"name", ""}}).status, 422);
  EXPECT_EQ(api.del("/api/customers/" + std::to_string(id)).status, 200);
  EXPECT_EQ(api.del("/api/customers/" + std::to_string(id)).status, 404);

  const json events = api.get("/api/events?page_size=10").json();
  // Two logins, one creation, two updates and two deletions make seven. Reading the events adds
  // none.
  ASSERT_EQ(events["total"], 7) << events.dump(1);
  // The name is the one the object had before the request: the successful rename is listed under
  // the old name, the refused one under the new name. The last deletion finds no row, so its name
  // is empty.
  struct Want {
    const char* action;
    bool ok;
    const char* name;
    const char* reason;
  };
  // Newest first.
  const Want want[] = {{"delete", false, "", "客户不存在"},
                       {"delete", true, "张三工作室2", ""},
                       {"update", false, "张三工作室2", "请求参数错误"},
                       {"update", true, "张三工作室", ""},
                       {"create", true, "张三工作室", ""},
                       {"login", true, "面板", ""},
                       {"login", false, "面板", "密码错误"}};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const json& e = events["items"][i];
    EXPECT_EQ(e["action"], want[i].action);
    EXPECT_EQ(e["ok"], want[i].ok);
    EXPECT_EQ(e["object_name"], want[i].name);
    // Only the start is compared, as a reason can go on with details.
    EXPECT_EQ(e["reason"].get<std::string>().find(want[i].reason), 0u) << e["reason"];
    EXPECT_EQ(e["ip_address"], "127.0.0.1");
  }
  // Item 4 is the creation. Its path has no id, yet the event must hold the new customer's.
  EXPECT_EQ(events["items"][4]["object_id"], id);
  // The refused update and the second deletion; the failed login is a system event and is filtered
  // out.
  EXPECT_EQ(api.get("/api/events?object_type=customer&ok=false").json()["total"], 2);
  // The line of a success is looked for in app.log and that of a failure in error.log, each with
  // the object's id and name.
  EXPECT_TRUE(logged("app.log", "create customer #" + std::to_string(id) + " 张三工作室: 成功"));
  EXPECT_TRUE(logged("error.log", "update customer #" + std::to_string(id) + " 张三工作室2: 失败: 请求参数错误"));
  EXPECT_EQ(api.get("/api/events?page_size=500").status, 422);
}

// Work that was carried out but failed answers 200; the trail still says it
// failed, with the answer's reason, as the page and the task do.
TEST(EventTrail, ARefusedSk5TestIsAFailure) {
  TestApp app;
  ApiClient api(app);
  // Nothing listens on this port, so the proxy test fails without any outside network.
  const std::int64_t id = api.create("/api/socks5", {{"ip", "127.0.0.1"}, {"port", test::unused_loopback_port()}});
  const json answer = api.post("/api/socks5/" + std::to_string(id) + "/test").json();
  ASSERT_EQ(answer["success"], false) << answer.dump();
  const json events = api.get("/api/events?object_type=socks5&ok=false").json();
  // Creating the proxy succeeded, so the failed test is the only event that passes the filter.
  ASSERT_EQ(events["total"], 1) << events.dump(1);
  EXPECT_EQ(events["items"][0]["action"], "test");
  EXPECT_EQ(events["items"][0]["object_id"], id);
  EXPECT_EQ(events["items"][0]["reason"], answer["message"]);
}

// A deployment that fails leaves its node in error, and the node's reason is
// its last failure, also in error.log.
TEST(EventTrail, AFailedDeploymentsReasonStaysWithItsNode) {
  // Declared before the app, so it is destroyed after it and the SSH end stays up for as long as
  // the app runs.
  test::RelaySimulator sim;
  TestApp app;
  ApiClient api(app);
  const std::int64_t customer = api.create("/api/customers", {{"name", "张三"}});
  // The server's address and login are the simulator's, so the deployment gets as far as running
  // its script.
  const std::int64_t server = api.create(
      "/api/servers", {{"name", "东京-1"}, {"ip", "127.0.0.1"}, {"ssh_port", sim.port()}, {"ssh_password", sim.password()}});
  const std::int64_t proxy = api.create("/api/socks5", {{"ip", "198.51.100.9"}, {"port", 1080}});
  // The default installer address is not reachable from here: the script fails.
  const auto failed = api.post("/api/nodes/deploy", {{"customer_id", customer}, {"server_id", server}, {"socks5_id", proxy}, {"name", "坏节点"}});
  ASSERT_EQ(failed.status, 500) << failed.body;
  const std::string detail = failed.json()["detail"];
  // The failed answer is used only for its reason; the node is found by its error status, which
  // also shows that its row was kept.
  const json node = api.get("/api/nodes?status=error").json()["items"][0];

  // The answer is keyed by id as text. 999 has no failure and is left out entirely, hence the size
  // of 1 for two ids.
  const json reasons = api.get("/api/events/failures?object_type=node&ids=" + std::to_string(node["id"].get<std::int64_t>()) + ",999").json();
  ASSERT_EQ(reasons.size(), 1u) << reasons.dump();
  const json& reason = reasons[std::to_string(node["id"].get<std::int64_t>())];
  EXPECT_EQ(reason["action"], "deploy");
  // The operator saw this same text in the 500 answer.
  EXPECT_EQ(reason["reason"], detail);
  // A node is named together with its server.
  EXPECT_EQ(reason["object_name"], "坏节点 @ 东京-1");
  EXPECT_TRUE(logged("error.log", "deploy node #" + std::to_string(node["id"].get<std::int64_t>())));
  // An id that is not a number gives 400 here, unlike the 422 for a page size out of range.
  EXPECT_EQ(api.get("/api/events/failures?object_type=node&ids=x").status, 400);
}

}  // namespace
}  // namespace velmora
