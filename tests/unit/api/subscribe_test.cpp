// The public subscription endpoints over real HTTP.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "security/base64.hpp"
#include "support/api_client.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::TestApp;

struct SubscribeTest : ::testing::Test {
  TestApp app;
  Database& db = *app.context().db;
  Server server = test::seed_server(db, "203.0.113.7");
  Socks5Proxy proxy = test::seed_proxy(db);

  Customer customer(const std::string& name, const std::string& token) {
    Customer c;
    c.name = name;
    c.subscribe_token = token;
    return test::stored(db, c);
  }
  Node node(std::int64_t customer, const std::string& name, NodeStatus status, std::optional<std::string> link,
            std::int64_t up = 0, std::int64_t down = 0, std::optional<std::int64_t> limit = std::nullopt) {
    Node n = test::seed_node(db, customer, server.id, proxy.id, name, status, std::move(link));
    n.traffic_up = up;
    n.traffic_down = down;
    n.traffic_limit = limit;
    db.write([&] { db::update(db, n); });
    return n;
  }
};

TEST_F(SubscribeTest, CustomerSubscription) {
  Customer c = customer("张三", "tok-zs");
  node(c.id, "a", NodeStatus::RUNNING, "vless://a", 1, 2, 100);
  node(c.id, "b", NodeStatus::RUNNING, "", 10, 20, std::nullopt);
  node(c.id, "c", NodeStatus::RUNNING, "vless://c", 100, 200, 0);
  node(c.id, "stopped", NodeStatus::STOPPED, "vless://s", 1000, 1000, 1000);

  auto r = app.get("/api/subscribe/c/tok-zs");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, security::base64_encode("vless://c\nvless://a")) << "newest first, links only";
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename*=UTF-8''%E5%BC%A0%E4%B8%89_all.txt");
  EXPECT_EQ(r.header("subscription-userinfo"), "upload=111; download=222; total=100; expire=0");
  EXPECT_EQ(r.header("profile-title"), "base64," + security::base64_encode("张三 - 2 nodes"));
}

TEST_F(SubscribeTest, CustomerSubscriptionErrorsAndHeaderEncoding) {
  Customer c = customer("A B/C", "tok-abc");
  EXPECT_EQ(app.get("/api/subscribe/c/tok-abc").json()["detail"], "暂无可用节点");
  node(c.id, "stopped", NodeStatus::STOPPED, "vless://s");
  EXPECT_EQ(app.get("/api/subscribe/c/tok-abc").json()["detail"], "暂无可用节点");
  node(c.id, "nolink", NodeStatus::RUNNING, std::nullopt);
  EXPECT_EQ(app.get("/api/subscribe/c/tok-abc").json()["detail"], "节点配置未生成");
  node(c.id, "abc", NodeStatus::RUNNING, "abc");
  auto r = app.get("/api/subscribe/c/tok-abc");
  EXPECT_EQ(r.body, "YWJj");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename*=UTF-8''A%20B%2FC_all.txt");
  EXPECT_EQ(r.header("subscription-userinfo"), "upload=0; download=0; total=0; expire=0");

  for (const char* path : {"/api/subscribe/c/TOK-ABC", "/api/subscribe/c/nothing", "/api/subscribe/c/tok%2Dabc%2F"}) {
    auto miss = app.get(path);
    EXPECT_EQ(miss.status, 404) << path;
  }
  EXPECT_EQ(app.get("/api/subscribe/c/nothing").json()["detail"], "订阅不存在或已失效");
}

TEST_F(SubscribeTest, NodeSubscription) {
  Customer c = customer("c", "ctok");
  Node stopped = node(c.id, "节点 1", NodeStatus::STOPPED, "vless://x", 5, 6, std::nullopt);
  Node nolink = node(c.id, "n", NodeStatus::RUNNING, std::nullopt);
  auto r = app.get("/api/subscribe/" + *stopped.subscribe_token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, security::base64_encode("vless://x"));
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename*=UTF-8''%E8%8A%82%E7%82%B9%201.txt");
  EXPECT_EQ(r.header("subscription-userinfo"), "upload=5; download=6; total=0; expire=0");
  EXPECT_EQ(r.header("profile-title"), "");
  EXPECT_EQ(app.get("/api/subscribe/" + *nolink.subscribe_token).json()["detail"], "节点配置不存在");
  EXPECT_EQ(app.get("/api/subscribe/ctok").json()["detail"], "订阅不存在") << "no fallback between kinds";
  EXPECT_EQ(app.get("/api/subscribe/c").json()["detail"], "订阅不存在") << "a node lookup for the token c";
}

TEST_F(SubscribeTest, SubscriberSubscription) {
  Customer c = customer("c", "ctok");
  Node n = node(c.id, "n", NodeStatus::RUNNING, "vless://node");
  n.reality_dest = "www.example.com:443";
  n.reality_public_key = "PUB";
  n.reality_short_id = "0123456789abcdef";
  db.write([&] { db::update(db, n); });
  Subscriber s;
  s.node_id = n.id;
  s.name = "用户 1";
  s.uuid = "11111111-2222-4333-8444-555555555555";
  s.subscribe_token = "sub-token";
  s.traffic_up = 7;
  s.traffic_down = 8;
  s.traffic_limit = 1000;
  s.expire_at = DateTime::parse_iso("2030-01-01T00:00:00");
  s = test::stored(db, s);

  auto r = app.get("/api/subscribe/user/sub-token");
  ASSERT_EQ(r.status, 200) << r.body;
  auto link = security::base64_decode(r.body);
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, "vless://11111111-2222-4333-8444-555555555555@203.0.113.7:" + std::to_string(n.listen_port) +
                       "?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com&fp=chrome&pbk=PUB"
                       "&sid=0123456789abcdef&type=tcp#用户 1");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename*=UTF-8''%E7%94%A8%E6%88%B7%201.txt");
  EXPECT_EQ(r.header("subscription-userinfo"),
            "upload=7; download=8; total=1000; expire=" + std::to_string(s.expire_at->to_unix_local()));

  EXPECT_EQ(app.get("/api/subscribe/user/other").json()["detail"], "订阅不存在");
  s.is_enabled = false;
  db.write([&] { db::update(db, s); });
  EXPECT_EQ(app.get("/api/subscribe/user/sub-token").json()["detail"], "订阅不存在");
  s.is_enabled = true;
  db.write([&] { db::update(db, s); });
  db.write([&] { db::erase<Server>(db, server.id); });
  EXPECT_EQ(app.get("/api/subscribe/user/sub-token").json()["detail"], "节点配置不存在");
}

TEST_F(SubscribeTest, AnswersFollowEveryCommitIncludingOtherConnections) {
  Customer c = customer("c", "tok");
  Node n = node(c.id, "a", NodeStatus::RUNNING, "one");
  EXPECT_EQ(app.get("/api/subscribe/c/tok").body, security::base64_encode("one"));
  EXPECT_EQ(app.get("/api/subscribe/c/tok").body, security::base64_encode("one"));
  n.share_link = "two";
  db.write([&] { db::update(db, n); });
  EXPECT_EQ(app.get("/api/subscribe/c/tok").body, security::base64_encode("two"));
  {
    // Another process (the operator's sqlite3 shell, a backup tool) edits the file.
    SQLite::Database other((app.base() / "data" / "app.db").string(), SQLite::OPEN_READWRITE);
    other.exec("UPDATE nodes SET share_link = 'three'");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // other processes' commits are seen within 200 ms
  EXPECT_EQ(app.get("/api/subscribe/c/tok").body, security::base64_encode("three"));
  EXPECT_EQ(app.get("/api/subscribe/" + *n.subscribe_token).body, security::base64_encode("three"));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(app.get("/api/subscribe/c/unknown" + std::to_string(i % 7)).status, 404);
}

}  // namespace
}  // namespace velmora
