// The subscribers routes over real HTTP against the relay simulator: the
// document each push leaves on the server, the status rules, batches, share
// answers, push failures, per-user counters read through the Xray client,
// and the two enforcement routes.
#include <gtest/gtest.h>

#include <set>

#include "provisioning/xray_config.hpp"
#include "security/base64.hpp"
#include "security/secrets.hpp"
#include "storage/models/node.hpp"
#include "storage/models/subscriber.hpp"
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

// A panel with one node deployed on a simulated relay server.
struct NodeWithSubscribers {
  // The members below initialise in declaration order, and the later ones need the earlier: the
  // API client needs the app, the server row needs the simulator's port and password, and the
  // deploy needs the customer, proxy and server ids. Reordering them would run a helper on members
  // that are not yet set.
  RelaySimulator sim;
  TestApp app;
  ApiClient api{app};
  Database& db = *app.context().db;
  std::int64_t customer = api.create("/api/customers", {{"name", "客户"}});
  std::int64_t proxy = api.create("/api/socks5", {{"ip", "198.51.100.9"}, {"port", 1080}, {"username", "u"}, {"password", "p"}});
  std::int64_t server = add_server();
  std::int64_t node = deploy();

  std::int64_t add_server() {
    sim.install_xray();
    return api.create("/api/servers",
                  {{"name", "relay"}, {"ip", "127.0.0.1"}, {"ssh_port", sim.port()}, {"ssh_password", sim.password()}});
  }
  // Reads customer, server and proxy at the time of the call, so a test can replace one of them
  // and deploy again. The new id is returned but not stored: a caller that wants the other helpers
  // to follow the new node must assign it to node itself.
  std::int64_t deploy() {
    auto r = api.post("/api/nodes/deploy", {{"customer_id", customer}, {"server_id", server}, {"socks5_id", proxy}});
    // Throws because gtest's ASSERT macros return without a value and so do not compile in a
    // function that returns an id. Going on with a failed deploy would give every later helper a
    // meaningless node id.
    if (r.status != 200) throw std::runtime_error("deploy: " + r.body);
    return r.json()["id"].get<std::int64_t>();
  }
  std::int64_t subscriber(const std::string& name, json extra = json::object()) {
    json body = {{"name", name}, {"node_id", node}};
    // Keys in extra replace the defaults of the same name, so a caller may override the name or
    // node as well as add limits and expiry.
    body.update(extra);
    return api.create("/api/subscribers", body);
  }
  std::string path(std::int64_t id, const std::string& rest = "") const {
    return "/api/subscribers/" + std::to_string(id) + rest;
  }
  // Does not look at the status: for a subscriber that no longer exists this yields the error
  // document, so tests of deletion call api.get and check for 404 instead.
  json get(std::int64_t id) { return api.get(path(id)).json(); }
  std::string node_uuid() { return db::find<Node>(db, node)->uuid; }
  // Follows the current value of node, so after a redeploy it reads the new node's file.
  std::string server_config() const { return sim.file("/etc/xray/config_" + std::to_string(node) + ".json"); }
  // The clients of the document on the server, as "id email".
  std::vector<std::string> server_clients() const {
    // Keeps the order of the document, which the tests compare too. With no inbound tagged
    // vless-in the list stays null and the result is empty. A client without an e-mail gives its
    // id and a trailing space.
    std::vector<std::string> out;
    const json doc = json::parse(server_config());
    json clients;
    for (const json& inbound : doc.at("inbounds"))
      if (inbound.at("tag") == "vless-in") clients = inbound.at("settings").at("clients");
    for (const json& c : clients) {
      // Holds for nodes whose clients carry this flow. The WebSocket test at the end has clients
      // without it and therefore reads the document directly.
      EXPECT_EQ(c["flow"], "xtls-rprx-vision");
      out.push_back(c.at("id").get<std::string>() + " " + c.value("email", ""));
    }
    return out;
  }
  // Asks the API for the uuid, so the subscriber must still exist. For subscriber 3 on node 1 the
  // text is the uuid followed by "sub_3@node_1".
  std::string client_of(std::int64_t id) {
    return get(id)["uuid"].get<std::string>() + " sub_" + std::to_string(id) + "@node_" + std::to_string(node);
  }
  // The node's own client as a push writes it. A fresh deploy writes the same id without an
  // e-mail, so this does not match until the first push.
  std::string owner_client() { return node_uuid() + " node_" + std::to_string(node) + "@default"; }
  int stats_port() {
    // Takes the port from the configuration sealed in the node's row, not from the server's file,
    // so the two can be compared after a push.
    return stats_port_of(security::unseal(app.context().settings.ENCRYPTION_KEY, *db::find<Node>(db, node)->config_json).reveal());
  }
  // Sets the simulator's values under the name Xray gives per-user statistics, such as
  // "user>>>sub_3@node_1>>>traffic>>>uplink". The e-mail inside it must match the one the push
  // writes, or the counters belong to nobody.
  void set_user_counters(std::int64_t id, long long up, long long down) const {
    const std::string user = "user>>>sub_" + std::to_string(id) + "@node_" + std::to_string(node) + ">>>traffic>>>";
    // The cast is needed because stats_port() is not const. It is valid as long as the fixture
    // object itself is not declared const, and the tests here use plain local objects.
    const int port = const_cast<NodeWithSubscribers*>(this)->stats_port();
    sim.set_xray_counter(port, user + "uplink", up);
    sim.set_xray_counter(port, user + "downlink", down);
  }
  // Returns up, down and total in that order. The total is read as its own field, so a test also
  // checks that it stays the sum of the other two.
  std::vector<long long> traffic(std::int64_t id) {
    json s = get(id);
    return {s["traffic_up"].get<long long>(), s["traffic_down"].get<long long>(), s["traffic_total"].get<long long>()};
  }
};

// A deleted node's subscribers keep its id; the next node, for another
// customer, must not adopt them (their links would work on it and count
// against it), nor must a deleted customer's leftovers pass on.
TEST(Subscribers, ANodeDeployedAfterTheNewestWasDeletedAdoptsNoneOfItsSubscribers) {
  NodeWithSubscribers f;
  // Created while the first node exists; the row goes on naming that node's id after the node is
  // deleted below.
  const std::int64_t left = f.subscriber("留下的");
  const std::int64_t gone = f.node;
  ASSERT_EQ(f.api.del("/api/nodes/" + std::to_string(gone)).status, 200);

  const std::int64_t gone_customer = f.customer;
  ASSERT_EQ(f.api.del("/api/customers/" + std::to_string(gone_customer)).status, 200);
  // Replaces the fixture's customer so that the next deploy() belongs to the new one. The new id
  // must be higher than the deleted one: a reused id would hand the old customer's rows to the new
  // customer.
  f.customer = f.api.create("/api/customers", {{"name", "新客户"}});
  EXPECT_GT(f.customer, gone_customer);

  // From here the helpers look at the new node's file. If its id were the old one again, the
  // leftover's node_id would match it and the next push would include that subscriber.
  f.node = f.deploy();
  EXPECT_GT(f.node, gone);
  const std::string left_uuid = f.get(left)["uuid"];
  EXPECT_EQ(f.server_config().find(left_uuid), std::string::npos) << "only the new node's own client";
  EXPECT_EQ(f.get(left)["node_id"], gone);
  // The deploy wrote its own document; the sync builds one from the stored subscribers, which is
  // the second way a leftover could get in.
  EXPECT_EQ(f.api.post("/api/subscribers/node/" + std::to_string(f.node) + "/sync").json()["success"], true);
  EXPECT_EQ(f.server_clients(), (std::vector<std::string>{f.owner_client()})) << "a push adds nobody either";

  // Leftovers go in bulk; a node deleted with its subscribers leaves none.
  EXPECT_EQ(f.get(left)["node_name"], nullptr);
  // Made before the bulk deletion to show that a subscriber of an existing node survives it: the
  // count of 1 below is the leftover alone.
  const std::int64_t kept = f.subscriber("新节点的");
  EXPECT_EQ(f.api.post("/api/subscribers/delete-orphans").json(),
            json({{"message", "已删除 1 个节点已删除的订阅用户"}, {"deleted", 1}}));
  EXPECT_EQ(f.api.get(f.path(left)).status, 404);
  EXPECT_EQ(f.get(kept)["node_id"], f.node);
  // The query flag makes the difference from the first deletion in this test, after which the
  // subscriber stayed behind.
  ASSERT_EQ(f.api.del("/api/nodes/" + std::to_string(f.node) + "?delete_subscribers=true").status, 200);
  EXPECT_EQ(f.api.get(f.path(kept)).status, 404);
}

TEST(Subscribers, PushedDocumentHoldsExactlyTheEnabledActiveSubscribers) {
  NodeWithSubscribers f;
  // Taken before any push, as the value that the pushed document must still carry further down.
  const int stats_port = f.stats_port();
  EXPECT_EQ(f.server_clients(), (std::vector<std::string>{f.node_uuid() + " "})) << "as deployed: no e-mail";

  auto r = f.api.post("/api/subscribers", {{"name", "甲"}, {"node_id", f.node}, {"email", "a@example.com"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json a = r.json();
  EXPECT_EQ(a["status"], "active");
  EXPECT_EQ(a["is_enabled"], true);
  EXPECT_EQ(a["subscribe_url"], "");
  EXPECT_EQ(a["node_name"], "客户-127.0.0.1");
  EXPECT_EQ(a["server_ip"], "127.0.0.1");
  EXPECT_EQ(a["subscribe_token"].get<std::string>().size(), 43u);
  // rfind with position 0 tests for a prefix, so the parameters after the question mark are left
  // open here.
  EXPECT_EQ(a["share_link"].get<std::string>().rfind("vless://" + a["uuid"].get<std::string>() + "@127.0.0.1:443?", 0), 0u);
  const std::int64_t b = f.subscriber("乙");

  // Two subscribers: their clients beside the node's own, which keeps the
  // node's link working; the statistics port stays the node's own; the
  // service runs the new document.
  EXPECT_EQ(f.server_clients(), (std::vector<std::string>{f.owner_client(), f.client_of(a["id"]), f.client_of(b)}));
  EXPECT_EQ(stats_port_of(f.server_config()), stats_port);
  EXPECT_TRUE(f.sim.node_service_active(f.node));
  // Searches the raw text, including the space after the colon, so a change in how the file is
  // formatted fails here even if its meaning is the same.
  EXPECT_NE(f.server_config().find("\"security\": \"reality\""), std::string::npos);

  // Disabled: left out; the last one deleted: the owner client alone.
  EXPECT_EQ(f.api.post(f.path(b, "/toggle")).json(), json({{"message", "已禁用"}, {"is_enabled", false}}));
  EXPECT_EQ(f.server_clients(), (std::vector<std::string>{f.owner_client(), f.client_of(a["id"])}));
  EXPECT_EQ(f.api.del(f.path(a["id"])).json(), json({{"message", "删除成功"}}));
  EXPECT_EQ(f.server_clients(), (std::vector<std::string>{f.owner_client()}));
  EXPECT_EQ(f.api.get(f.path(a["id"])).status, 404);

  // An expired subscriber that is still "active" by status is pushed; one
  // whose status says expired is not.
  EXPECT_EQ(f.api.post(f.path(b, "/toggle")).json()["is_enabled"], true);
  EXPECT_EQ(f.server_clients(), (std::vector<std::string>{f.owner_client(), f.client_of(b)}));
  // An update changes the row but does not push, so the server still lists this subscriber until
  // the explicit sync below rewrites the file.
  f.api.put(f.path(b), {{"expire_at", "2020-01-01T00:00:00"}});
  EXPECT_EQ(f.get(b)["status"], "expired");
  EXPECT_EQ(f.api.post("/api/subscribers/node/" + std::to_string(f.node) + "/sync").json(),
            json({{"success", true}, {"message", "配置已同步"}}));
  EXPECT_EQ(f.server_clients(), (std::vector<std::string>{f.owner_client()}));
}

// A node sold to end users keeps serving its own link: the share dialog
// and the customer's subscription still hand it out.
TEST(Subscribers, EveryLinkHandedOutNamesAClientOfTheFileOnTheServer) {
  NodeWithSubscribers f;
  auto r = f.api.post("/api/subscribers/batch", {{"node_id", f.node}, {"count", 3}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json batch = r.json();
  auto uuid_of_link = [](const std::string& link) {
    const auto at = link.find('@');
    return link.rfind("vless://", 0) == 0 && at != std::string::npos ? link.substr(8, at - 8) : std::string("?");
  };
  std::set<std::string> on_server;
  // Cuts each entry at the space, keeping the uuid, since a link carries no e-mail.
  for (const std::string& client : f.server_clients()) on_server.insert(client.substr(0, client.find(' ')));

  std::vector<std::string> handed_out = {
      uuid_of_link(f.api.get("/api/nodes/" + std::to_string(f.node)).json()["share_link"]),
      uuid_of_link(batch["items"][1]["share_link"])};
  const std::string token = f.api.get("/api/customers/" + std::to_string(f.customer)).json()["subscribe_token"];
  const auto body = security::base64_decode(f.app.get("/api/subscribe/c/" + token).body);
  // Stops here if the body is not base64, as the next line dereferences the result.
  ASSERT_TRUE(body);
  handed_out.push_back(uuid_of_link(*body));
  for (const std::string& uuid : handed_out) EXPECT_TRUE(on_server.count(uuid)) << uuid << " is not on the server";
  // The node's own client and the three of the batch. Being a set, it would also come out smaller
  // if two clients shared a uuid.
  EXPECT_EQ(on_server.size(), 4u);
}

TEST(Subscribers, StatusFollowsEachOperationsRule) {
  NodeWithSubscribers f;
  const std::int64_t s = f.subscriber("s");
  struct Step {
    const char* what;
    std::string method, path;
    json body;
    std::string status;
    bool enabled;
  };
  const std::string past = "2020-01-01T00:00:00", future = "2099-01-01T00:00:00";
  // The steps build on each other: each one starts from the row the previous one left, so they
  // cannot be reordered or dropped singly. For example "settings: expired" sends a null expiry and
  // is expired because settings leaves the past date of two steps earlier in place, while the last
  // step shows that a null in an update removes the date. Status and is_enabled are checked apart
  // because they can differ, as in the second step: active, yet not enabled.
  const std::vector<Step> steps = {
      {"update disables", "PUT", "", {{"is_enabled", false}}, "disabled", false},
      {"settings ignore the disabled flag", "PUT", "/settings", {{"traffic_limit", 100}}, "active", false},
      {"update: null is_enabled is absent", "PUT", "", {{"is_enabled", nullptr}, {"remark", "r"}}, "disabled", false},
      {"update: over the limit", "PUT", "", {{"is_enabled", true}, {"traffic_limit", 0}}, "active", true},
      {"update: expired first", "PUT", "", {{"expire_at", past}, {"is_enabled", false}}, "expired", false},
      {"toggle ignores expiry", "POST", "/toggle", json::object(), "active", true},
      {"settings: expired", "PUT", "/settings", {{"traffic_limit", nullptr}, {"expire_at", nullptr}}, "expired", true},
      {"traffic reset keeps expired", "POST", "/traffic/reset", json::object(), "expired", true},
      {"settings: a later expiry", "PUT", "/settings", {{"expire_at", future}}, "active", true},
      {"update removes the expiry", "PUT", "", {{"expire_at", nullptr}}, "active", true},
  };
  for (const Step& st : steps) {
    auto r = st.method == "PUT" ? f.api.put(f.path(s, st.path), st.body) : f.api.post(f.path(s, st.path), st.body);
    ASSERT_EQ(r.status, 200) << st.what << ": " << r.body;
    const json got = f.get(s);
    EXPECT_EQ(got["status"], st.status) << st.what;
    EXPECT_EQ(got["is_enabled"], st.enabled) << st.what;
    // Comparing addresses works because the loop binds by reference. After the first step the
    // subscriber is disabled in the database but still in the server's file.
    if (&st == &steps.front()) {
      EXPECT_EQ(f.server_clients(), (std::vector<std::string>{f.owner_client(), f.client_of(s)})) << "an update pushes nothing";
    }
  }
  EXPECT_EQ(f.get(s)["expire_at"], nullptr);
  EXPECT_EQ(f.get(s)["remark"], "r");
  EXPECT_EQ(f.get(s)["traffic_limit"], 0) << "an update stores 0 as given";
  EXPECT_EQ(f.api.put(f.path(s, "/settings"), {{"traffic_limit", 0}}).json(), json({{"message", "设置已保存"}}));
  EXPECT_EQ(f.get(s)["traffic_limit"], nullptr) << "settings with limit 0 remove it";

  // Over the limit by stored counters: update says so, a reset clears it.
  Subscriber row = *db::find<Subscriber>(f.db, s);
  // Puts usage straight into the stored row, with no counters involved. The status is not
  // recomputed until the update below sets a limit of 400, which 500 exceeds.
  row.traffic_total = 500;
  f.db.write([&] { db::update(f.db, row); });
  f.api.put(f.path(s), {{"traffic_limit", 400}});
  EXPECT_EQ(f.get(s)["status"], "traffic_exceeded");
  EXPECT_EQ(f.get(s)["is_traffic_exceeded"], true);
  EXPECT_EQ(f.api.post(f.path(s, "/traffic/reset")).json(), json({{"message", "流量已重置"}}));
  EXPECT_EQ(f.get(s)["status"], "active");
  EXPECT_EQ(f.get(s)["traffic_total"], 0);

  // A null name fails as the database would, storing nothing.
  EXPECT_EQ(f.api.put(f.path(s), {{"name", nullptr}, {"remark", "x"}}).status, 500);
  EXPECT_EQ(f.get(s)["remark"], "r");

  EXPECT_EQ(f.server_clients(), (std::vector<std::string>{f.owner_client(), f.client_of(s)}));
}

TEST(Subscribers, BatchNamesNumberOnAndFitTheColumn) {
  NodeWithSubscribers f;
  // Three existing subscribers make the batch start at 4: numbering goes on from how many the node
  // has, whatever their names are.
  for (const char* n : {"a", "b", "c"}) f.subscriber(n);
  auto r = f.api.post("/api/subscribers/batch", {{"node_id", f.node}, {"count", 2}, {"traffic_limit", 1000}});
  ASSERT_EQ(r.status, 200) << r.body;
  json batch = r.json();
  EXPECT_EQ(batch["total"], 2);
  EXPECT_EQ(batch["items"][0]["name"], "用户4");
  EXPECT_EQ(batch["items"][1]["name"], "用户5");
  EXPECT_EQ(batch["items"][1]["traffic_limit"], 1000);
  EXPECT_EQ(batch["items"][0]["subscribe_url"], "");
  EXPECT_EQ(f.server_clients().size(), 6u) << "the node's own client and five subscribers";

  // Prefix and number: at most 100 characters, a Chinese character counting one.
  const std::int64_t other = f.deploy();
  auto vip = f.api.post("/api/subscribers/batch", {{"node_id", other}, {"count", 1}, {"name_prefix", "vip-"}});
  EXPECT_EQ(vip.json()["items"][0]["name"], "vip-1");
  std::string han98;
  // Each of these characters takes three bytes in UTF-8, so the prefix is 294 bytes long. A limit
  // counted in bytes would refuse the names accepted below.
  for (int i = 0; i < 98; ++i) han98 += "汉";
  struct Case {
    std::string prefix;
    int count;
    std::string last_name;  // empty: refused
  };
  // The order matters, since accepted cases move the numbering on. The node starts with vip-1, so
  // the first case gets number 2. The second adds eight, 3 to 10, and its last name is 98 + 2 =
  // 100 characters. The third would need number 11, 99 + 2 = 101, and is refused. The fourth still
  // gets 11, which shows the refusal used up no number.
  const std::vector<Case> cases = {
      {han98 + "汉", 1, han98 + "汉2"},  // 99 + 1
      {han98, 8, han98 + "10"},          // 98 + 2
      {han98 + "汉", 1, ""},             // 99 + "11"
      {"", 1, "11"},
  };
  for (const Case& c : cases) {
    // Read anew for each case because the accepted ones add rows.
    const std::int64_t stored = db::count<Subscriber>(f.db, "");
    auto r = f.api.post("/api/subscribers/batch", {{"node_id", other}, {"count", c.count}, {"name_prefix", c.prefix}});
    if (c.last_name.empty()) {
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_EQ(r.json()["detail"][0]["loc"], json({"body", "name_prefix"}));
      // The prefix limit depends on the number: 100 less the two digits of 11.
      EXPECT_EQ(r.json()["detail"][0]["ctx"]["max_length"], 98);
      EXPECT_EQ(db::count<Subscriber>(f.db, ""), stored);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    // The last item has the longest number, so it is the one that reaches the limit.
    EXPECT_EQ(r.json()["items"][c.count - 1]["name"], c.last_name);
    EXPECT_EQ(db::count<Subscriber>(f.db, ""), stored + c.count);
  }
}

TEST(Subscribers, BadInputStoresNothing) {
  NodeWithSubscribers f;
  const std::string n100(100, 'n'), e255(255, 'e');
  // The longest permitted name and e-mail are accepted first, so the refusals of one character
  // more below mark the exact boundary.
  EXPECT_EQ(f.api.post("/api/subscribers", {{"name", n100}, {"node_id", f.node}, {"email", e255}}).status, 200);
  // Counted after the one valid creation; the same count must hold once all the bad requests have
  // been sent.
  const std::int64_t stored = db::count<Subscriber>(f.db, "");
  struct Case {
    const char* what;
    std::string path;
    json body;
    int status;
  };
  // Each entry spoils one thing in an otherwise valid body, so its status can be put down to that
  // one field.
  const std::vector<Case> cases = {
      {"empty name", "/api/subscribers", {{"name", ""}, {"node_id", f.node}}, 422},
      {"101 characters", "/api/subscribers", {{"name", n100 + "n"}, {"node_id", f.node}}, 422},
      {"256-character e-mail", "/api/subscribers", {{"name", "a"}, {"node_id", f.node}, {"email", e255 + "e"}}, 422},
      {"negative limit", "/api/subscribers", {{"name", "a"}, {"node_id", f.node}, {"traffic_limit", -1}}, 422},
      {"no node id", "/api/subscribers", {{"name", "a"}}, 422},
      {"unknown node", "/api/subscribers", {{"name", "a"}, {"node_id", 999}}, 404},
      {"count 0", "/api/subscribers/batch", {{"node_id", f.node}, {"count", 0}}, 422},
      {"count 101", "/api/subscribers/batch", {{"node_id", f.node}, {"count", 101}}, 422},
      {"batch, negative limit", "/api/subscribers/batch", {{"node_id", f.node}, {"count", 1}, {"traffic_limit", -5}}, 422},
      {"batch, unknown node", "/api/subscribers/batch", {{"node_id", 999}, {"count", 1}}, 404},
  };
  for (const Case& c : cases) {
    auto r = f.api.post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 404) {
      EXPECT_EQ(r.json()["detail"], "节点不存在") << c.what;
    }
  }
  EXPECT_EQ(db::count<Subscriber>(f.db, ""), stored);
  for (const char* p : {"/api/subscribers/999", "/api/subscribers/999/share"})
    EXPECT_EQ(f.api.get(p).json(), json({{"detail", "订阅用户不存在"}})) << p;
  EXPECT_EQ(f.api.post("/api/subscribers/999/toggle").status, 404);
  EXPECT_EQ(f.api.get("/api/subscribers/node/999").json(), json({{"detail", "节点不存在"}}));
  EXPECT_EQ(f.api.post("/api/subscribers/node/999/sync").status, 404);
  // An id that is not a number is a validation error, whereas a well-formed id that does not exist
  // gives 404.
  EXPECT_EQ(f.api.get("/api/subscribers/abc").status, 422);
  EXPECT_EQ(f.api.get("/api/subscribers?page_size=101").status, 422);
}

TEST(Subscribers, ListsFilterAndPage) {
  NodeWithSubscribers f;
  // The declarators are initialised from left to right, so the ids rise from a to c and the lists
  // below must come newest first.
  const std::int64_t a = f.subscriber("alpha"), b = f.subscriber("beta"), c = f.subscriber("alphabet");
  f.api.post(f.path(b, "/toggle"));
  auto ids = [](const json& list) {
    std::vector<std::int64_t> out;
    for (const json& s : list["items"]) out.push_back(s["id"]);
    return out;
  };
  EXPECT_EQ(ids(f.api.get("/api/subscribers").json()), (std::vector<std::int64_t>{c, b, a}));
  EXPECT_EQ(ids(f.api.get("/api/subscribers?keyword=alpha").json()), (std::vector<std::int64_t>{c, a}));
  EXPECT_EQ(ids(f.api.get("/api/subscribers?status=disabled").json()), (std::vector<std::int64_t>{b}));
  // With two to a page, c and b fill the first and a is left for the second. The total stays 3
  // because it counts the matches, not the items on the page.
  json page = f.api.get("/api/subscribers?page=2&page_size=2").json();
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(ids(page), (std::vector<std::int64_t>{a}));
  EXPECT_EQ(ids(f.api.get("/api/subscribers/node/" + std::to_string(f.node)).json()), (std::vector<std::int64_t>{c, b, a}));
  // Filtering by a node that does not exist gives an empty list, unlike the per-node route, which
  // answers 404.
  EXPECT_EQ(f.api.get("/api/subscribers?node_id=" + std::to_string(f.node + 1)).json(), json({{"items", json::array()}, {"total", 0}}));
}

TEST(Subscribers, ShareGivesLinkPathAndQr) {
  NodeWithSubscribers f;
  const std::int64_t s = f.subscriber("分享");
  json share = f.api.get(f.path(s, "/share")).json();
  const json sub = f.get(s);
  EXPECT_EQ(share["name"], "分享");
  EXPECT_EQ(share["share_link"], sub["share_link"]);
  EXPECT_EQ(share["subscribe_url"], "/api/subscribe/user/" + sub["subscribe_token"].get<std::string>());
  // Reads the picture back, so the code must hold exactly the link that is shown as text.
  EXPECT_EQ(decode_qr(share["qrcode_base64"]), share["share_link"]);
  // The public route serves it to the end user.
  auto pub = f.api.get(share["subscribe_url"].get<std::string>());
  EXPECT_EQ(pub.status, 200);
  EXPECT_EQ(security::base64_decode(pub.body).value_or(""), share["share_link"]);

  // The node gone: no link, still the path.
  ASSERT_EQ(f.api.del("/api/nodes/" + std::to_string(f.node)).status, 200);
  share = f.api.get(f.path(s, "/share")).json();
  EXPECT_EQ(share["share_link"], "");
  EXPECT_EQ(share["qrcode_base64"], "");
  // Compared with the token read before the node was deleted: the end user's address must not
  // change when the node goes.
  EXPECT_EQ(share["subscribe_url"], "/api/subscribe/user/" + sub["subscribe_token"].get<std::string>());
  const json orphan = f.get(s);
  EXPECT_EQ(orphan["node_name"], nullptr);
  EXPECT_EQ(orphan["server_ip"], nullptr);
  EXPECT_EQ(orphan["listen_port"], nullptr);
}

TEST(Subscribers, FailedPushesKeepTheChangeAndSyncReportsThem) {
  NodeWithSubscribers f;
  const std::string node_sync = "/api/subscribers/node/" + std::to_string(f.node) + "/sync";
  // The SK5 row gone: nothing is sent.
  f.db.write([&] { db::execute(f.db, "DELETE FROM socks5_proxies WHERE id = ?", f.proxy); });
  // The whole file is compared afterwards, so even a partial rewrite would show.
  const std::string before = f.server_config();
  auto r = f.api.post(node_sync);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json(), json({{"detail", "SK5代理不存在"}}));
  EXPECT_EQ(f.server_config(), before);

  // The server unreachable: the subscriber is created all the same.
  NodeWithSubscribers g;
  // Points the server at a port where the simulator does not listen. The node was deployed before
  // this, so its row is intact and the connection is what fails.
  g.db.write([&] { db::execute(g.db, "UPDATE servers SET ssh_port = 1 WHERE id = ?", g.server); });
  // Creating and toggling answer 200 although their push fails; the explicit sync is the call that
  // reports the error.
  auto created = g.api.post("/api/subscribers", {{"name", "x"}, {"node_id", g.node}});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(g.api.post(g.path(created.json()["id"], "/toggle")).status, 200);
  r = g.api.post("/api/subscribers/node/" + std::to_string(g.node) + "/sync");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["detail"].get<std::string>().rfind("同步失败: ", 0), 0u) << r.body;
  // The error text goes back to the client, so it must not carry the server's password.
  EXPECT_EQ(r.body.find(g.sim.password()), std::string::npos);
  EXPECT_EQ(db::count<Subscriber>(g.db, ""), 1);
}

TEST(Subscribers, PushLeavesAStoppedNodeStopped) {
  NodeWithSubscribers f;
  ASSERT_EQ(f.api.post("/api/nodes/" + std::to_string(f.node) + "/stop").status, 200);
  ASSERT_FALSE(f.sim.node_service_active(f.node));
  const std::int64_t s = f.subscriber("s");
  // The push updates the file even while the service is down, so the subscriber is included once
  // the node is started again.
  EXPECT_EQ(f.server_clients(), (std::vector<std::string>{f.owner_client(), f.client_of(s)})) << "the file is written";
  EXPECT_FALSE(f.sim.node_service_active(f.node)) << "the service stays stopped";
  ASSERT_EQ(f.api.post("/api/nodes/" + std::to_string(f.node) + "/restart").status, 200);
  EXPECT_TRUE(f.sim.node_service_active(f.node));
  EXPECT_EQ(f.server_clients(), (std::vector<std::string>{f.owner_client(), f.client_of(s)}));
}

TEST(Subscribers, CountersCarryAcrossRestartsAndLimitsAreEnforced) {
  NodeWithSubscribers f;
  const std::int64_t a = f.subscriber("a", {{"traffic_limit", 1000}});
  const std::int64_t b = f.subscriber("b");
  // The expiry has passed, but creation does not judge it: the status stays active and is_expired
  // alone tells. Therefore this subscriber counts in the syncs below until check-limits disables
  // it.
  const std::int64_t late = f.subscriber("late", {{"expire_at", "2020-01-01T00:00:00"}});
  EXPECT_EQ(f.get(late)["status"], "active");
  EXPECT_EQ(f.get(late)["is_expired"], true);

  f.set_user_counters(a, 300, 400);
  f.set_user_counters(b, 5, 6);  // "late" has not connected: no counters at all
  json sync = f.api.post("/api/subscribers/traffic/sync-all").json();
  // A subscriber without counters counts as a success with zero traffic, hence 3 and not 2.
  EXPECT_EQ(sync, json({{"message", "同步完成: 成功 3 个, 失败 0 个"}, {"success", 3}, {"failed", 0}}));
  EXPECT_EQ(f.traffic(a), (std::vector<long long>{300, 400, 700}));
  EXPECT_EQ(f.traffic(late), (std::vector<long long>{0, 0, 0}));
  EXPECT_NE(f.get(a)["last_traffic_sync"], nullptr);

  // A push restarts Xray (its counters start again); what came after adds on.
  f.api.post(f.path(b, "/toggle"));
  f.set_user_counters(a, 50, 60);
  f.api.post("/api/subscribers/traffic/sync-all");
  // The new readings, 50 and 60, are below the last ones, 300 and 400, so they are taken as a
  // fresh start and added whole: 300 + 50 = 350 and 400 + 60 = 460, together 810.
  EXPECT_EQ(f.traffic(a), (std::vector<long long>{350, 460, 810}));
  // No restart in between this time, so just the growth is added: 150 - 50 = 100 up and 160 - 60 =
  // 100 down. That makes 450 + 560 = 1010, over the limit of 1000.
  f.set_user_counters(a, 150, 160);
  EXPECT_EQ(f.api.post("/api/subscribers/traffic/sync-all").json()["success"], 2) << "the disabled one is not read";
  EXPECT_EQ(f.traffic(a), (std::vector<long long>{450, 560, 1010}));

  // Over the limit and expired: disabled, pushed once, no longer on the server.
  json check = f.api.post("/api/subscribers/check-limits").json();
  EXPECT_EQ(check, json({{"message", "检查完成，已禁用 2 个订阅用户"}, {"disabled", {a, late}},
                         {"disabled_names", {"a", "late"}}}));
  EXPECT_EQ(f.get(a)["status"], "traffic_exceeded");
  EXPECT_EQ(f.get(late)["status"], "expired");
  EXPECT_EQ(f.get(late)["is_enabled"], false);
  EXPECT_EQ(f.server_clients(), (std::vector<std::string>{f.owner_client()}));
  // A second run finds nothing, since those already disabled are not counted again.
  EXPECT_EQ(f.api.post("/api/subscribers/check-limits").json()["disabled"], json::array());

  // A node whose read fails: its subscribers count as failed, nothing changes.
  f.api.post(f.path(b, "/toggle"));
  f.api.post("/api/nodes/" + std::to_string(f.node) + "/stop");
  // Marks the node as running while its service is stopped, so that the sync tries to read it and
  // fails.
  f.db.write([&] { db::execute(f.db, "UPDATE nodes SET status = 'RUNNING' WHERE id = ?", f.node); });
  EXPECT_EQ(f.api.post("/api/subscribers/traffic/sync-all").json(),
            json({{"message", "同步完成: 成功 0 个, 失败 1 个"}, {"success", 0}, {"failed", 1}}));
}

TEST(Subscribers, ATlsWsNodeKeepsItsFormThroughPushesAndLinks) {
  NodeWithSubscribers f;
  const std::int64_t domain = f.api.create("/api/domains", {{"domain", "relay.example.com"}});
  // The domain row and the certificate are both in place before the TLS deploy that uses them.
  f.sim.install_certificate("relay.example.com", 90);
  auto r = f.api.post("/api/nodes/deploy", {{"customer_id", f.customer}, {"server_id", f.server},
                                            {"socks5_id", f.proxy}, {"protocol", "vless-tls-ws"}, {"domain_id", domain}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Moves the helpers to this node; the one the fixture deployed stays in place beside it.
  f.node = r.json()["id"];
  const std::int64_t s = f.subscriber("甲");
  const json doc = json::parse(f.server_config());
  const json& inbound = doc["inbounds"][1];
  EXPECT_EQ(inbound["streamSettings"]["network"], "ws");
  EXPECT_EQ(inbound["streamSettings"]["tlsSettings"]["serverName"], "relay.example.com");
  // Compares whole client objects, so an additional member, such as the flow that server_clients()
  // expects, would fail here.
  EXPECT_EQ(inbound["settings"]["clients"],
            json::array({{{"id", f.node_uuid()}, {"email", "node_" + std::to_string(f.node) + "@default"}},
                         {{"id", f.get(s)["uuid"]}, {"email", "sub_" + std::to_string(s) + "@node_" + std::to_string(f.node)}}}));
  const std::string link = f.api.get(f.path(s, "/share")).json()["share_link"];
  // Begins at the question mark, so the uuid, address and port are not checked here. The path /ws
  // must appear percent-encoded, and the subscriber's name stands unencoded after the '#'.
  EXPECT_NE(link.find("?encryption=none&security=tls&sni=relay.example.com&type=ws&host=relay.example.com&path=%2Fws#甲"),
            std::string::npos)
      << link;
}

}  // namespace
}  // namespace velmora
