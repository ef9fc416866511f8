// The customers routes over real HTTP.
#include <future>

#include <gtest/gtest.h>

#include "support/api_client.hpp"
#include "support/seed.hpp"
#include "support/socks5_double.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::ApiClient;
using test::TestApp;

// Drives the customers routes through a running TestApp and checks both the answers and the rows
// behind them. Each test starts its own app, so totals, ids and list order depend on that test's
// steps alone. States the tests do not make through the routes, such as nodes of a given status,
// are seeded straight into the app's database and then read back over HTTP. The steps inside a
// test build on each other: tokens, cleared fields and deleted rows from one request are what the
// next one checks.
bool url_safe(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

TEST(Customers, CreateReadUpdate) {
  TestApp app;
  ApiClient api(app);
  auto created = api.post("/api/customers", {{"name", "张三"}});
  ASSERT_EQ(created.status, 200) << created.body;
  json c = created.json();
  // The order is checked on the raw body because parsing into json sorts the keys. Each key is
  // searched with its quotes, so "id" cannot match inside a longer key.
  std::size_t last = 0;
  for (const char* k : {"\"name\"", "\"contact\"", "\"customer_type\"", "\"expire_at\"", "\"remark\"", "\"id\"",
                        "\"created_at\"", "\"updated_at\"", "\"node_count\"", "\"subscribe_token\"", "\"subscribe_url\""}) {
    std::size_t pos = created.body.find(k);
    ASSERT_NE(pos, std::string::npos) << k;
    EXPECT_GE(pos, last) << k << " in answer order";
    last = pos;
  }
  // The request sent only a name, so these are the defaults. A missing key would also read as null
  // here, which is why the loop above first proves that each key is present.
  EXPECT_EQ(c["customer_type"], "live");
  EXPECT_EQ(c["node_count"], 0);
  // Without a configured base address this answer has no URL at all; subscribe-info gives a bare
  // path in the same situation.
  EXPECT_TRUE(c["subscribe_url"].is_null());
  std::string token = c["subscribe_token"];
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(url_safe(token));
  EXPECT_EQ(c["contact"], nullptr);
  std::int64_t id = c["id"];

  // Comparing the whole object also shows that a read does not touch updated_at.
  auto got = api.get("/api/customers/" + std::to_string(id));
  EXPECT_EQ(got.json(), c);

  // Only the fields sent change; null clears.
  auto upd = api.put("/api/customers/" + std::to_string(id),
                     {{"contact", "wx: abc"}, {"expire_at", "2030-01-02T03:04:05+08:00"}, {"remark", nullptr}});
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(upd.json()["contact"], "wx: abc");
  // The answer carries no offset, and the clock reading stays as it was sent: 03:04:05+08:00 comes
  // back as 03:04:05.
  EXPECT_EQ(upd.json()["expire_at"], "2030-01-02T03:04:05");
  EXPECT_EQ(upd.json()["name"], "张三");
  EXPECT_EQ(upd.json()["subscribe_token"], token);
  // The two writes can fall within the same second, so the times in the answer must be finer than
  // that.
  EXPECT_NE(upd.json()["updated_at"], c["updated_at"]);
  auto cleared = api.put("/api/customers/" + std::to_string(id), {{"contact", nullptr}});
  EXPECT_TRUE(cleared.json()["contact"].is_null());

  // The comparison includes updated_at, so an update without fields must not set a new time
  // either.
  auto same = api.put("/api/customers/" + std::to_string(id), json::object());
  EXPECT_EQ(same.json(), cleared.json()) << "an empty update changes nothing";

  // NOT NULL columns refuse null: an unexpected failure, nothing changed.
  auto null_name = api.put("/api/customers/" + std::to_string(id), {{"name", nullptr}, {"contact", "x"}});
  // A valid contact travels with the null name. Contact was cleared above, so finding it still
  // null afterwards shows that the update is applied whole or not at all.
  EXPECT_EQ(null_name.status, 500);
  EXPECT_EQ(null_name.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(api.get("/api/customers/" + std::to_string(id)).json()["contact"].is_null());
}

TEST(Customers, ValidationAndMissingRows) {
  TestApp app;
  ApiClient api(app);
  // A null body stands for a request without one.
  struct Case {
    std::string method, path;
    json body;
    long status;
  };
  // Length and page size limits are tested on both sides: 100 passes, 101 does not. The PUT to 999
  // sends an empty object, which is a valid update, so the missing row decides the answer. The
  // rows that do succeed create few customers, so id 999 stays free.
  const Case cases[] = {
      {"POST", "/api/customers", json::object(), 422},
      {"POST", "/api/customers", {{"name", ""}}, 422},
      {"POST", "/api/customers", {{"name", std::string(101, 'a')}}, 422},
      {"POST", "/api/customers", {{"name", std::string(100, 'a')}}, 200},
      {"POST", "/api/customers", {{"name", "a"}, {"contact", std::string(101, 'c')}}, 422},
      {"POST", "/api/customers", {{"name", "a"}, {"customer_type", "SHORT_VIDEO"}}, 422},
      {"POST", "/api/customers", {{"name", "a"}, {"customer_type", "short_video"}}, 200},
      {"POST", "/api/customers", {{"name", "a"}, {"expire_at", "next week"}}, 422},
      {"GET", "/api/customers?page=0", nullptr, 422},
      {"GET", "/api/customers?page_size=101", nullptr, 422},
      {"GET", "/api/customers?page_size=100", nullptr, 200},
      {"GET", "/api/customers/abc", nullptr, 422},
      {"GET", "/api/customers/999", nullptr, 404},
      {"PUT", "/api/customers/999", json::object(), 404},
      {"DELETE", "/api/customers/999", nullptr, 404},
      {"POST", "/api/customers/999/refresh-token", nullptr, 404},
      {"GET", "/api/customers/999/subscribe-info", nullptr, 404},
  };
  for (const Case& c : cases) {
    // Dumping a null body would send the text "null", so it becomes an empty string instead.
    auto r = api.send(c.method, c.path, c.body.is_null() ? "" : c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.dump() << " -> " << r.body;
    if (r.status == 404) {
      EXPECT_EQ(r.json()["detail"], "客户不存在");
    }
  }
}

TEST(Customers, ListFiltersAndPaging) {
  TestApp app;
  ApiClient api(app);
  // The creation order is the reverse of the expected list order. a_c and abc differ only where
  // the underscore stands, which the wildcard check needs.
  for (const char* name : {"alpha", "ALPHA two", "a_c", "abc", "other"})
    api.post("/api/customers", {{"name", name}, {"customer_type", std::string(name) == "other" ? "short_video" : "live"}});

  // Flattens a page to its names plus the total, so one comparison covers the filter, the order,
  // the paging and the count.
  auto names = [&](const std::string& query) {
    json j = api.get("/api/customers" + query).json();
    std::vector<std::string> out;
    for (const auto& i : j["items"]) out.push_back(i["name"]);
    out.push_back("total=" + std::to_string(j["total"].get<int>()));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(""), (V{"other", "abc", "a_c", "ALPHA two", "alpha", "total=5"})) << "newest first";
  EXPECT_EQ(names("?keyword=alpha"), (V{"ALPHA two", "alpha", "total=2"}));
  EXPECT_EQ(names("?keyword=ALPHA"), names("?keyword=alpha"));
  EXPECT_EQ(names("?keyword=a_c"), (V{"abc", "a_c", "total=2"})) << "_ is a wildcard";
  EXPECT_EQ(names("?customer_type=short_video"), (V{"other", "total=1"}));
  // The filter takes the upper case spelling that a request body is refused for, and an unknown
  // type gives an empty list instead of a 422.
  EXPECT_EQ(names("?customer_type=SHORT_VIDEO"), (V{"other", "total=1"}));
  EXPECT_EQ(names("?customer_type=video"), (V{"total=0"}));
  // Page 2 of size 2 skips other and abc. The total counts the matches before paging, so it stays
  // 5 even on a page past the end.
  EXPECT_EQ(names("?page=2&page_size=2"), (V{"a_c", "ALPHA two", "total=5"}));
  EXPECT_EQ(names("?page=9&page_size=2"), (V{"total=5"}));
}

TEST(Customers, TokensUrlsAndRunningNodeCounts) {
  // The base ends in a slash and is joined as it stands, hence the double slash in the expected
  // URLs.
  TestApp app(Environment{{"SUBSCRIBE_BASE_URL", "https://sub.example/"}});
  ApiClient api(app);
  json c = api.post("/api/customers", {{"name", "n"}}).json();
  std::string id = std::to_string(c["id"].get<int>());
  EXPECT_EQ(c["subscribe_url"], "https://sub.example//api/subscribe/c/" + c["subscribe_token"].get<std::string>());

  Database& db = *app.context().db;
  auto server = test::seed_server(db);
  auto proxy = test::seed_proxy(db);
  auto n1 = test::seed_node(db, c["id"], server.id, proxy.id, "run1", NodeStatus::RUNNING, "vless://1");
  n1.traffic_up = 10;
  n1.traffic_down = 20;
  db.write([&] { db::update(db, n1); });
  // Four nodes are seeded but only the two running ones count. run2 counts although it has no
  // vless text.
  test::seed_node(db, c["id"], server.id, proxy.id, "run2", NodeStatus::RUNNING, std::nullopt);
  test::seed_node(db, c["id"], server.id, proxy.id, "stopped", NodeStatus::STOPPED, "vless://3");
  test::seed_node(db, c["id"], server.id, proxy.id, "failed", NodeStatus::ERROR, "vless://4");
  EXPECT_EQ(api.get("/api/customers/" + id).json()["node_count"], 2);

  // Refreshing twice gives two new tokens to compare, and the second refresh must make the first
  // token useless.
  auto first = api.post("/api/customers/" + id + "/refresh-token").json();
  auto second = api.post("/api/customers/" + id + "/refresh-token").json();
  EXPECT_EQ(first["message"], "订阅令牌已刷新");
  EXPECT_NE(first["subscribe_token"], second["subscribe_token"]);
  EXPECT_EQ(second["subscribe_url"], "https://sub.example//api/subscribe/c/" + second["subscribe_token"].get<std::string>());
  // Sent without the logged-in client: this route needs no login, so a dead token answers 404 and
  // not 401.
  EXPECT_EQ(app.get("/api/subscribe/c/" + first["subscribe_token"].get<std::string>()).status, 404);

  auto info = api.get("/api/customers/" + id + "/subscribe-info");
  ASSERT_EQ(info.status, 200);
  // The 16 characters are the opening brace and the quoted key, which pins customer_name as the
  // first field.
  EXPECT_EQ(info.body.substr(0, 16), R"({"customer_name")");
  json i = info.json();
  EXPECT_EQ(i["subscribe_token"], second["subscribe_token"]);
  EXPECT_EQ(i["node_count"], 2);
  // Only n1 was given traffic, so the totals equal its 10 and 20.
  EXPECT_EQ(i["total_traffic_up"], 10);
  EXPECT_EQ(i["total_traffic_down"], 20);
  EXPECT_EQ(i["nodes"][0], json({{"id", n1.id}, {"name", "run1"}, {"status", "running"}, {"traffic_up", 10}, {"traffic_down", 20}}));
}

TEST(Customers, SubscribeInfoMakesAMissingTokenAndGivesAPathWithoutBase) {
  TestApp app;
  ApiClient api(app);
  Customer c = test::seed_customer(*app.context().db, "old");  // made without a token
  // This GET also writes: it makes the token and stores it, and the last check reads the same
  // token through another route.
  auto info = api.get("/api/customers/" + std::to_string(c.id) + "/subscribe-info").json();
  std::string token = info["subscribe_token"];
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(info["subscribe_url"], "/api/subscribe/c/" + token);
  EXPECT_EQ(info["nodes"], json::array());
  EXPECT_EQ(api.get("/api/customers/" + std::to_string(c.id)).json()["subscribe_token"], token) << "stored";
}

TEST(Customers, DeleteTakesDependentRows) {
  TestApp app;
  ApiClient api(app);
  Database& db = *app.context().db;
  json a = api.post("/api/customers", {{"name", "a"}}).json();
  json b = api.post("/api/customers", {{"name", "b"}}).json();
  // The customer's server, which cannot be reached: its nodes go all the same.
  Server s = test::seed_server(db, "127.0.0.1");
  s.customer_id = a["id"].get<std::int64_t>();
  // Nothing listens on this port, so stopping the node over SSH has to fail.
  s.ssh_port = test::unused_loopback_port();
  db.write([&] { db::update(db, s); });
  Socks5Proxy p = test::seed_proxy(db);
  // The node belongs to customer b but runs on a's server. Deleting a removes the server and with
  // it b's node, which is then reported as not stopped. The proxy belongs to neither and stays.
  Node other = test::seed_node(db, b["id"], s.id, p.id, "b-on-a", NodeStatus::RUNNING, "x");
  auto r = api.del("/api/customers/" + std::to_string(a["id"].get<int>()));
  EXPECT_EQ(r.json()["message"], "删除成功");
  EXPECT_EQ(r.json()["not_stopped"][0]["id"], other.id);
  EXPECT_FALSE(db::find<Node>(db, other.id));
  EXPECT_FALSE(db::find<Server>(db, s.id));
  EXPECT_TRUE(db::find<Socks5Proxy>(db, p.id));
}

TEST(Customers, ConcurrentWritesAllLand) {
  TestApp app;
  ApiClient api(app);
  // The async policy gives each request its own thread; a deferred one would run only at get(),
  // one after another. All 24 are started before the first result is awaited.
  std::vector<std::future<test::HttpResult>> pending;
  for (int i = 0; i < 24; ++i)
    pending.push_back(std::async(std::launch::async, [&api, i] { return api.post("/api/customers", {{"name", "c" + std::to_string(i)}}); }));
  for (auto& f : pending) EXPECT_EQ(f.get().status, 200);
  // The total is compared and not the items, since the list is paged.
  EXPECT_EQ(api.get("/api/customers").json()["total"], 24);
}

}  // namespace
}  // namespace velmora
