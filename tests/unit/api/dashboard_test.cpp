// The dashboard over real HTTP.
#include <gtest/gtest.h>

#include "support/api_client.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::ApiClient;
using test::TestApp;

TEST(Dashboard, EmptyDatabase) {
  TestApp app;
  ApiClient api(app);
  EXPECT_EQ(api.get("/api/dashboard").body,
            R"({"stats":{"customer_count":0,"server_count":0,"server_online_count":0,"socks5_count":0,)"
            R"("socks5_available_count":0,"node_count":0,"node_running_count":0},"expiring_customers":[],"alerts":[]})");
  EXPECT_EQ(app.get("/api/dashboard").status, 401);
}

TEST(Dashboard, CountsWindowsCapsAndTexts) {
  TestApp app;
  ApiClient api(app);
  Database& db = *app.context().db;
  const DateTime now = DateTime::now();
  // Twelve customers expiring within the week, one beyond it, one without expiry.
  for (int i = 12; i >= 1; --i) test::seed_customer(db, "soon" + std::to_string(i), now.plus_seconds(i * 40000 + 3600));
  test::seed_customer(db, "later", now.plus_days(8));
  test::seed_customer(db, "never");
  Customer expired = test::seed_customer(db, "过期客户", now.plus_days(-1));
  for (int i = 0; i < 6; ++i) test::seed_customer(db, "old" + std::to_string(i), now.plus_days(-30));

  test::seed_server(db, "10.0.0.1", ServerStatus::ONLINE);
  test::seed_server(db, "10.0.0.2", ServerStatus::ERROR);
  test::seed_server(db, "10.0.0.3", ServerStatus::UNKNOWN);
  Socks5Proxy bad = test::seed_proxy(db, "1.2.3.4", 1080, Socks5Status::UNAVAILABLE);
  Socks5Proxy good = test::seed_proxy(db, "1.2.3.5", 1080, Socks5Status::AVAILABLE);
  for (int i = 0; i < 7; ++i) test::seed_node(db, expired.id, 1, good.id, "err" + std::to_string(i), NodeStatus::ERROR, "x");
  test::seed_node(db, expired.id, 1, good.id, "ok", NodeStatus::RUNNING, "x");

  json d = api.get("/api/dashboard").json();
  EXPECT_EQ(d["stats"], json({{"customer_count", 21}, {"server_count", 3}, {"server_online_count", 1}, {"socks5_count", 2},
                              {"socks5_available_count", 1}, {"node_count", 8}, {"node_running_count", 1}}));
  ASSERT_EQ(d["expiring_customers"].size(), 10u);
  EXPECT_EQ(d["expiring_customers"][0]["name"], "soon1") << "earliest first";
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
      EXPECT_EQ(a["detail"], "过期客户 服务已于 " + now.plus_days(-1).to_db().substr(0, 10) + " 到期");
    }
  }
  EXPECT_EQ(customers, 5);
  EXPECT_EQ(alerts[5]["type"], "node_error");
  EXPECT_EQ(alerts[5]["title"], "节点异常");
  EXPECT_EQ(alerts[5]["detail"].get<std::string>().rfind("节点 err", 0), 0u);
  EXPECT_EQ(alerts[10], json({{"type", "socks5_unavailable"}, {"title", "SK5不可用"}, {"detail", "SK5 1.2.3.4:1080 不可用"},
                              {"target_id", bad.id}}));
}

}  // namespace
}  // namespace velmora
