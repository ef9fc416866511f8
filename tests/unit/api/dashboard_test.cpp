// The dashboard over real HTTP.
#include <gtest/gtest.h>

#include "storage/models/subscriber.hpp"
#include "storage/repository.hpp"
#include "support/api_client.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::ApiClient;
using test::TestApp;

// Seeds rows straight into the app's database, reads the dashboard once they are all in place, and
// compares its four parts: counts, customers about to expire, alerts and the state of traffic
// reading. The counts cover whole tables while the lists are capped, so the seeds deliberately
// exceed the caps. Raw SQL sets the values that the seed helpers do not take, including ones that
// cannot be parsed.
TEST(Dashboard, EmptyDatabase) {
  TestApp app;
  ApiClient api(app);
  // The raw text pins the key order and shows that empty lists are [] and not null. With no
  // interval configured it is 0, and last_read is null until some usage has been read.
  EXPECT_EQ(api.get("/api/dashboard").body,
            R"({"stats":{"customer_count":0,"server_count":0,"server_online_count":0,"socks5_count":0,)"
            R"("socks5_available_count":0,"node_count":0,"node_running_count":0},"expiring_customers":[],"alerts":[],)"
            R"("traffic_sync":{"interval_seconds":0,"last_read":null}})");
  // The plain app request carries no login.
  EXPECT_EQ(app.get("/api/dashboard").status, 401);
}

TEST(Dashboard, CountsWindowsCapsAndTexts) {
  TestApp app;
  ApiClient api(app);
  Database& db = *app.context().db;
  // One instant serves as base for all the seeds and for the date text below. The customers are
  // seeded from 12 down to 1, so insertion order is the opposite of expiry order. The last one
  // expires after 483600 seconds, about 5.6 days, and the extra 3600 keeps days_left from changing
  // while the test runs.
  const DateTime now = DateTime::now();
  // Twelve customers expiring within the week, one beyond it, one without expiry.
  for (int i = 12; i >= 1; --i) test::seed_customer(db, "soon" + std::to_string(i), now.plus_seconds(i * 40000 + 3600));
  test::seed_customer(db, "later", now.plus_days(8));
  test::seed_customer(db, "never");
  Customer expired = test::seed_customer(db, "过期客户", now.plus_days(-1));
  // With the one above, seven customers have expired, two more than the alerts show.
  for (int i = 0; i < 6; ++i) test::seed_customer(db, "old" + std::to_string(i), now.plus_days(-30));

  test::seed_server(db, "10.0.0.1", ServerStatus::ONLINE);
  test::seed_server(db, "10.0.0.2", ServerStatus::ERROR);
  test::seed_server(db, "10.0.0.3", ServerStatus::UNKNOWN);
  Socks5Proxy bad = test::seed_proxy(db, "1.2.3.4", 1080, Socks5Status::UNAVAILABLE);
  Socks5Proxy good = test::seed_proxy(db, "1.2.3.5", 1080, Socks5Status::AVAILABLE);
  // Seven failed nodes, again above the cap of five; the running one must raise no alert.
  for (int i = 0; i < 7; ++i) test::seed_node(db, expired.id, 1, good.id, "err" + std::to_string(i), NodeStatus::ERROR, "x");
  test::seed_node(db, expired.id, 1, good.id, "ok", NodeStatus::RUNNING, "x");

  json d = api.get("/api/dashboard").json();
  // The counts ignore the caps: 12 + 1 + 1 + 1 + 6 gives 21 customers, and 7 + 1 gives 8 nodes.
  EXPECT_EQ(d["stats"], json({{"customer_count", 21}, {"server_count", 3}, {"server_online_count", 1}, {"socks5_count", 2},
                              {"socks5_available_count", 1}, {"node_count", 8}, {"node_running_count", 1}}));
  // Twelve customers fall inside the week and ten are listed. Those already expired belong to the
  // alerts, not to this list.
  ASSERT_EQ(d["expiring_customers"].size(), 10u);
  EXPECT_EQ(d["expiring_customers"][0]["name"], "soon1") << "earliest first";
  // Days are rounded down: soon1 has 43600 of 86400 seconds, so 0, and soon4 has 163600, almost
  // 1.9 days, so 1.
  EXPECT_EQ(d["expiring_customers"][0]["days_left"], 0) << "about 12 hours left";
  EXPECT_EQ(d["expiring_customers"][3]["name"], "soon4");
  EXPECT_EQ(d["expiring_customers"][3]["days_left"], 1) << "about 45 hours left";
  EXPECT_EQ(d["expiring_customers"][9]["name"], "soon10");

  json alerts = d["alerts"];
  ASSERT_EQ(alerts.size(), 11u) << "5 customers, 5 nodes, 1 proxy";
  int customers = 0;
  for (const auto& a : alerts) {
    if (a["type"] != "customer_expire") continue;
    ++customers;
    EXPECT_EQ(a["title"], "客户服务已过期");
    if (a["target_id"] == expired.id) {
      // The first ten characters of the database text are the date without the time.
      EXPECT_EQ(a["detail"], "过期客户 服务已于 " + now.plus_days(-1).to_db().substr(0, 10) + " 到期");
    }
  }
  EXPECT_EQ(customers, 5);
  // Alerts are grouped by kind: customers at 0 to 4, nodes at 5 to 9, the proxy at 10.
  EXPECT_EQ(alerts[5]["type"], "node_error");
  EXPECT_EQ(alerts[5]["title"], "节点异常");
  // rfind from position 0 tests for a prefix, which leaves open which of the failed nodes comes
  // first.
  EXPECT_EQ(alerts[5]["detail"].get<std::string>().rfind("节点 err", 0), 0u);
  EXPECT_EQ(alerts[10], json({{"type", "socks5_unavailable"}, {"title", "SK5不可用"}, {"detail", "SK5 1.2.3.4:1080 不可用"},
                              {"target_id", bad.id}}));
}

// Over their limit: red everywhere, so the dashboard names them too; and it
// says how usage is read.
TEST(Dashboard, OverLimitAlertsAndHowUsageIsRead) {
  TestApp app(Environment{{"TRAFFIC_CHECK_INTERVAL", "86400"}});
  ApiClient api(app);
  Database& db = *app.context().db;
  const Customer c = test::seed_customer(db, "客户");
  const Server server = test::seed_server(db, "127.0.0.1");
  const Socks5Proxy proxy = test::seed_proxy(db);
  Node over = test::seed_node(db, c.id, server.id, proxy.id, "超了", NodeStatus::RUNNING);
  const Node under = test::seed_node(db, c.id, server.id, proxy.id, "没超", NodeStatus::RUNNING);
  // 125 of 100 is over the limit and gives 125%; 99 of 100 is just under it and must give no
  // alert. The sync times differ so that the later one can be told apart as last_read.
  db.write([&] {
    db::execute(db, "UPDATE nodes SET traffic_limit = 100, traffic_total = 125, last_traffic_sync = "
                    "'2030-01-02 03:04:05.000000' WHERE id = ?", over.id);
    db::execute(db, "UPDATE nodes SET traffic_limit = 100, traffic_total = 99, last_traffic_sync = "
                    "'2030-01-01 00:00:00.000000' WHERE id = ?", under.id);
  });
  Subscriber s;
  s.node_id = over.id;
  s.name = "甲";
  s.uuid = "5f1c1a3e-9d2b-4c55-8e77-0123456789ab";
  s.subscribe_token = "sub-token";
  s.traffic_limit = 1000;
  s.traffic_total = 1100;
  // The stored copy is kept because its id is the alert's target_id.
  s = test::stored(db, s);

  const json d = api.get("/api/dashboard").json();
  // Comparing the whole list shows that the node under its limit is absent and that nodes come
  // before subscribers.
  EXPECT_EQ(d["alerts"], json::array({json{{"type", "node_over_limit"}, {"title", "节点流量超限"},
                                           {"detail", "节点 超了 已用 125%"}, {"target_id", over.id}},
                                      json{{"type", "subscriber_over_limit"}, {"title", "订阅用户流量超限"},
                                           {"detail", "订阅用户 甲 已用 110%"}, {"target_id", s.id}}}));
  EXPECT_EQ(d["traffic_sync"], json({{"interval_seconds", 86400}, {"last_read", "2030-01-02T03:04:05"}}));
}

// A value that cannot be read is one empty field, not a page that fails.
TEST(Dashboard, AnUnreadableStoredValueIsOneEmptyField) {
  TestApp app;
  ApiClient api(app);
  Database& db = *app.context().db;
  Customer c = test::seed_customer(db, "客户");
  const Server server = test::seed_server(db, "127.0.0.1");
  const Socks5Proxy proxy = test::seed_proxy(db);
  const Node n = test::seed_node(db, c.id, server.id, proxy.id, "n", NodeStatus::RUNNING,
                                 "vless://00000000-0000-4000-8000-000000000001@203.0.113.7:443#n");
  // Three kinds of bad value: a word where a date belongs, a text shaped like a date but with an
  // impossible day and hour, and a word where a number belongs.
  db.write([&] {
    db::execute(db, "UPDATE customers SET subscribe_token = 'c-token', expire_at = 'soon' WHERE id = ?", c.id);
    db::execute(db, "UPDATE nodes SET expire_at = '2030-02-31 99:00:00', traffic_limit = 'lots' WHERE id = ?", n.id);
  });
  EXPECT_EQ(api.get("/api/dashboard").status, 200);
  const auto list = api.get("/api/nodes");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.json()["items"][0]["expire_at"], nullptr);
  EXPECT_EQ(list.json()["items"][0]["traffic_limit"], nullptr);
  // The name shows that the rest of the row is still read.
  EXPECT_EQ(list.json()["items"][0]["name"], "n");
  EXPECT_EQ(api.get("/api/customers/" + std::to_string(c.id)).json()["expire_at"], nullptr);
  // The subscription must also work with both expiry dates unreadable, since clients fetch it
  // without a login.
  EXPECT_EQ(app.get("/api/subscribe/c/c-token").status, 200);
}

}  // namespace
}  // namespace velmora
