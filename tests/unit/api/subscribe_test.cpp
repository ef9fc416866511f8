// The public subscription endpoints over real HTTP.
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "security/base64.hpp"
#include "storage/models/domain.hpp"
#include "support/api_client.hpp"
#include "support/in_zone.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::TestApp;

// Serves customer, node and subscriber subscriptions from rows written straight to the database
// and checks body, headers, formats, browser pages and refusals. The fixture's members are built
// in order, app first, then the database reference, then the server and proxy that its node helper
// refers to. The helpers store a row and return the stored copy; a test changes that copy and
// writes it back with db.write before the next request. FormatsTest adds one customer with a
// Reality node, a WebSocket node and a subscriber on top of this. The last test builds its own app
// because the support contact is a setting.
struct SubscribeTest : ::testing::Test {
  TestApp app;
  Database& db = *app.context().db;
  Server server = test::seed_server(db, "203.0.113.7");
  Socks5Proxy proxy = test::seed_proxy(db);

  // Returns the stored row, whose id the nodes need. The token is chosen by the caller so that
  // addresses can be written out in the test.
  Customer customer(const std::string& name, const std::string& token) {
    Customer c;
    c.name = name;
    c.subscribe_token = token;
    return test::stored(db, c);
  }
  // Seeds the node first and adds traffic and limit in a second write, since the seed call takes
  // neither. The node's own subscribe token is read from the returned row.
  Node node(std::int64_t customer, const std::string& name, NodeStatus status, std::optional<std::string> link,
            std::int64_t up = 0, std::int64_t down = 0, std::optional<std::int64_t> limit = std::nullopt) {
    Node n = test::seed_node(db, customer, server.id, proxy.id, name, status, std::move(link));
    n.traffic_up = up;
    n.traffic_down = down;
    n.traffic_limit = limit;
    db.write([&] { db::update(db, n); });
    return n;
  }
  // A subscriber of `node` with 7 bytes up, 8 down and a limit of 1000.
  Subscriber subscriber(std::int64_t node, const std::string& name, const std::string& token,
                        std::optional<DateTime> expire_at = std::nullopt) {
    Subscriber s;
    s.node_id = node;
    s.name = name;
    // A fixed UUID, so that whole links can be compared as text.
    s.uuid = "11111111-2222-4333-8444-555555555555";
    s.subscribe_token = token;
    s.traffic_up = 7;
    s.traffic_down = 8;
    s.traffic_limit = 1000;
    s.expire_at = expire_at;
    return test::stored(db, s);
  }
};

TEST_F(SubscribeTest, CustomerSubscription) {
  Customer c = customer("张三", "tok-zs");
  // Four nodes that differ in what counts: a has a link and a limit, b an empty link and no limit,
  // c a link and a limit of 0, and the last is stopped with numbers large enough to show up in a
  // sum.
  node(c.id, "a", NodeStatus::RUNNING, "vless://a", 1, 2, 100);
  node(c.id, "b", NodeStatus::RUNNING, "", 10, 20, std::nullopt);
  node(c.id, "c", NodeStatus::RUNNING, "vless://c", 100, 200, 0);
  node(c.id, "stopped", NodeStatus::STOPPED, "vless://s", 1000, 1000, 1000);

  auto r = app.get("/api/subscribe/c/tok-zs");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  // Only c and a have a link and run; c was created later and so comes first.
  EXPECT_EQ(r.body, security::base64_encode("vless://c\nvless://a")) << "newest first, links only";
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename*=UTF-8''%E5%BC%A0%E4%B8%89_all.txt");
  // The sums cover the running nodes, including b, which has no link: 1 + 10 + 100 = 111 up and 2
  // + 20 + 200 = 222 down. The total is a's 100 alone, because a missing limit and a limit of 0
  // add nothing. The stopped node adds nothing either.
  EXPECT_EQ(r.header("subscription-userinfo"), "upload=111; download=222; total=100; expire=0");
  // The count in the title is of nodes with a link, so it says 2 although three are running.
  EXPECT_EQ(r.header("profile-title"), "base64," + security::base64_encode("张三 - 2 nodes"));
}

TEST_F(SubscribeTest, CustomerSubscriptionErrorsAndHeaderEncoding) {
  Customer c = customer("A B/C", "tok-abc");
  // The customer gains one node at a time and the answer follows: no node or only a stopped one
  // gives the first refusal, a running node without a link the second, and a running node with a
  // link finally an answer.
  EXPECT_EQ(app.get("/api/subscribe/c/tok-abc").json()["detail"], "暂无可用节点");
  node(c.id, "stopped", NodeStatus::STOPPED, "vless://s");
  EXPECT_EQ(app.get("/api/subscribe/c/tok-abc").json()["detail"], "暂无可用节点");
  node(c.id, "nolink", NodeStatus::RUNNING, std::nullopt);
  EXPECT_EQ(app.get("/api/subscribe/c/tok-abc").json()["detail"], "节点配置未生成");
  node(c.id, "abc", NodeStatus::RUNNING, "abc");
  auto r = app.get("/api/subscribe/c/tok-abc");
  // Base64 of "abc". The node without a link stays out of the body and does not block the answer.
  EXPECT_EQ(r.body, "YWJj");
  // The space becomes %20 and the slash %2F, so the customer's name cannot split the header value
  // or look like a path.
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename*=UTF-8''A%20B%2FC_all.txt");
  EXPECT_EQ(r.header("subscription-userinfo"), "upload=0; download=0; total=0; expire=0");

  // Tokens match exactly: another case misses, and so does the last one, which decodes to the
  // right token followed by a slash.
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
  // The node's own address still answers while the node is stopped, unlike the customer's, which
  // lists running nodes only.
  auto r = app.get("/api/subscribe/" + *stopped.subscribe_token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, security::base64_encode("vless://x"));
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename*=UTF-8''%E8%8A%82%E7%82%B9%201.txt");
  // No limit is written as total=0 and no expiry as expire=0.
  EXPECT_EQ(r.header("subscription-userinfo"), "upload=5; download=6; total=0; expire=0");
  // The base64 answer for a single node carries no title.
  EXPECT_EQ(r.header("profile-title"), "");
  EXPECT_EQ(app.get("/api/subscribe/" + *nolink.subscribe_token).json()["detail"], "节点配置不存在");
  // ctok is a valid customer token, but this route looks among the nodes only.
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
  Subscriber s = subscriber(n.id, "用户 1", "sub-token", DateTime::parse_iso("2030-01-01T00:00:00"));

  auto r = app.get("/api/subscribe/user/sub-token");
  ASSERT_EQ(r.status, 200) << r.body;
  auto link = security::base64_decode(r.body);
  ASSERT_TRUE(link);
  // The link takes the subscriber's UUID and name, the server's address and the node's port. The
  // sni is the host part of the target, with :443 cut off.
  EXPECT_EQ(*link, "vless://11111111-2222-4333-8444-555555555555@203.0.113.7:" + std::to_string(n.listen_port) +
                       "?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com&fp=chrome&pbk=PUB"
                       "&sid=0123456789abcdef&type=tcp#用户 1");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename*=UTF-8''%E7%94%A8%E6%88%B7%201.txt");
  // The stored expiry has no zone and is read as local time, so the expected number depends on the
  // zone the test runs in and is computed, not written out.
  EXPECT_EQ(r.header("subscription-userinfo"),
            "upload=7; download=8; total=1000; expire=" + std::to_string(s.expire_at->to_unix_local()));

  EXPECT_EQ(app.get("/api/subscribe/user/other").json()["detail"], "订阅不存在");
  // A disabled subscriber gets the same refusal as an unknown token.
  s.is_enabled = false;
  db.write([&] { db::update(db, s); });
  EXPECT_EQ(app.get("/api/subscribe/user/sub-token").json()["detail"], "订阅不存在");
  // Enabled again so that the last request gets past this check and reaches the missing server.
  s.is_enabled = true;
  db.write([&] { db::update(db, s); });
  // Without the server there is no address to build a link from, and the refusal changes to the
  // one for a missing configuration.
  db.write([&] { db::erase<Server>(db, server.id); });
  EXPECT_EQ(app.get("/api/subscribe/user/sub-token").json()["detail"], "节点配置不存在");
}

// A target stored before targets were checked at input cannot add a line
// (a second entry) to the subscription, nor end the sni parameter.
TEST_F(SubscribeTest, SubscriberLinkIsOneLineWhateverTheStoredTarget) {
  Customer c = customer("c", "ctok");
  Node n = node(c.id, "n", NodeStatus::RUNNING, "vless://node");
  // Contains a line break, a second link, a fragment mark and an extra fp parameter, ahead of the
  // port.
  n.reality_dest = "a.example\nvless://evil@198.51.100.1:1#x&fp=firefox:443";
  n.reality_public_key = "PUB";
  n.reality_short_id = "0123";
  db.write([&] { db::update(db, n); });
  subscriber(n.id, "用户", "sub-token");
  const auto body = security::base64_decode(app.get("/api/subscribe/user/sub-token").body);
  ASSERT_TRUE(body);
  // The target is cut at its first colon, the one after "vless" on the second line, which leaves
  // "a.example", a line break and "vless". The break is then encoded as %0A, so the link stays on
  // one line and fp is still chrome.
  EXPECT_EQ(*body, "vless://11111111-2222-4333-8444-555555555555@203.0.113.7:" + std::to_string(n.listen_port) +
                       "?encryption=none&flow=xtls-rprx-vision&security=reality&sni=a.example%0Avless&fp=chrome"
                       "&pbk=PUB&sid=0123&type=tcp#用户");
}

TEST_F(SubscribeTest, AnswersFollowEveryCommitIncludingOtherConnections) {
  Customer c = customer("c", "tok");
  Node n = node(c.id, "a", NodeStatus::RUNNING, "one");
  EXPECT_EQ(app.get("/api/subscribe/c/tok").body, security::base64_encode("one"));
  // Asked twice with no commit in between: a repeated request must give the same body.
  EXPECT_EQ(app.get("/api/subscribe/c/tok").body, security::base64_encode("one"));
  n.share_link = "two";
  db.write([&] { db::update(db, n); });
  // No wait is needed here, because the commit was made through the app's own database object.
  EXPECT_EQ(app.get("/api/subscribe/c/tok").body, security::base64_encode("two"));
  {
    // Another process (the operator's sqlite3 shell, a backup tool) edits the file.
    SQLite::Database other((app.base() / "data" / "app.db").string(), SQLite::OPEN_READWRITE);
    // This commit bypasses db.write, so the app has to notice the change by itself.
    other.exec("UPDATE nodes SET share_link = 'three'");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // other processes' commits are seen within 200 ms
  EXPECT_EQ(app.get("/api/subscribe/c/tok").body, security::base64_encode("three"));
  // Both routes that show the link must follow the change, not only the one asked before.
  EXPECT_EQ(app.get("/api/subscribe/" + *n.subscribe_token).body, security::base64_encode("three"));
  // Twenty requests over seven unknown tokens, so each token is asked at least twice and a
  // repeated miss must still be 404.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(app.get("/api/subscribe/c/unknown" + std::to_string(i % 7)).status, 404);
}

// Each route answers each format: asked for with ?format=, else chosen by the
// User-Agent; documents carry the headers clients read for usage, expiry,
// title and refresh. The base64 answers stay as they are.
struct FormatsTest : SubscribeTest {
  Customer owner = customer("张三", "tok-fmt");
  Node reality = node(owner.id, "东京 1", NodeStatus::RUNNING, "vless://reality", 10, 20, 1000);
  // Calls a member function while the object is still being built. That works because it uses only
  // owner and the base fixture, both complete by then; keep the member order.
  Node ws = tls_ws_node();
  Subscriber sub = subscriber(reality.id, "用户 甲", "sub-fmt");

  // Runs after all members exist and completes the Reality node before the first request. The
  // subscriber's link and the documents need these three fields.
  FormatsTest() {
    reality.reality_dest = "www.apple.com:443";
    reality.reality_public_key = "PUB";
    reality.reality_short_id = "0123";
    db.write([&] { db::update(db, reality); });
  }
  // The domain is stored first because the node refers to it by id. The seeded node is then
  // switched to the WebSocket protocol, and the domain's name shows up as the Host header in the
  // documents.
  Node tls_ws_node() {
    Domain d;
    d.domain = "relay.example.com";
    d = test::stored(db, d);
    Node n = node(owner.id, "WS 节点", NodeStatus::RUNNING, "vless://ws", 1, 2, std::nullopt);
    n.protocol = NodeProtocol::VLESS_TLS_WS;
    n.domain_id = d.id;
    db.write([&] { db::update(db, n); });
    return n;
  }
  test::HttpResult fetch(const std::string& path, const std::string& user_agent = "") {
    std::vector<std::string> headers;
    // An empty user agent adds no header, so the request names no particular client.
    if (!user_agent.empty()) headers.push_back("User-Agent: " + user_agent);
    return app.get(path, headers);
  }
};

TEST_F(FormatsTest, ExplicitFormatWinsAndTheUserAgentChoosesOtherwise) {
  const std::string routes[] = {"/api/subscribe/c/tok-fmt", "/api/subscribe/" + *reality.subscribe_token,
                                "/api/subscribe/user/sub-fmt"};
  for (const std::string& route : routes) {
    // The reference answer, with neither a format nor a user agent given; the other base64 answers
    // below are compared with it.
    const auto plain = fetch(route);
    ASSERT_EQ(plain.status, 200) << route << plain.body;
    EXPECT_EQ(plain.header("content-type"), "text/plain; charset=utf-8") << route;
    EXPECT_EQ(plain.header("profile-update-interval"), "") << route;
    // Clients that are neither Clash nor sing-box must get the same body and the same headers as a
    // request without a user agent.
    for (const char* ua : {"curl/8.5.0", "v2rayN/7.10.5", "Shadowrocket/2070 CFNetwork/1496.0.7 Darwin/23.5.0"}) {
      const auto same = fetch(route, ua);
      EXPECT_EQ(same.body, plain.body) << route << " " << ua;
      EXPECT_EQ(same.headers, plain.headers) << route << " " << ua;
    }
    // The parameter beats the user agent in both directions: a Clash client gets base64 here, and
    // further down a Clash client that asks for singbox gets JSON.
    EXPECT_EQ(fetch(route + "?format=base64", "mihomo/1.19.0").body, plain.body) << route;
    EXPECT_EQ(fetch(route, "mihomo/1.19.0").header("content-type"), "text/yaml; charset=utf-8") << route;
    EXPECT_EQ(fetch(route + "?format=clash").header("content-type"), "text/yaml; charset=utf-8") << route;
    EXPECT_EQ(fetch(route, "SFA/1.11.4 (Android 14; sing-box 1.11.4)").header("content-type"),
              "application/json; charset=utf-8")
        << route;
    EXPECT_EQ(fetch(route + "?format=singbox", "clash-verge/v2.2.3").header("content-type"),
              "application/json; charset=utf-8")
        << route;
    // An unknown format is refused as a bad query parameter and does not fall back to the user
    // agent or to base64.
    const auto unknown = fetch(route + "?format=surge");
    EXPECT_EQ(unknown.status, 422) << route;
    EXPECT_EQ(unknown.json()["detail"][0]["loc"], json::array({"query", "format"})) << route;
  }
}

TEST_F(FormatsTest, DocumentsForEachRoute) {
  // The customer: both nodes, the subscriber's node under its own name.
  auto clash = fetch("/api/subscribe/c/tok-fmt?format=clash");
  ASSERT_EQ(clash.status, 200) << clash.body;
  // The line break in these searches ends the value, so a longer name or host would not match.
  EXPECT_NE(clash.body.find("name: 东京 1\n"), std::string::npos) << clash.body;
  EXPECT_NE(clash.body.find("network: ws\n"), std::string::npos) << clash.body;
  EXPECT_NE(clash.body.find("Host: relay.example.com\n"), std::string::npos) << clash.body;
  EXPECT_NE(clash.body.find("public-key: PUB\n"), std::string::npos) << clash.body;
  const json singbox = json::parse(fetch("/api/subscribe/c/tok-fmt?format=singbox").body);
  std::set<std::string> tags;
  // Collected into a set and searched, since the document may hold outbounds besides the two
  // nodes.
  for (const json& out : singbox["outbounds"]) tags.insert(out["tag"]);
  EXPECT_TRUE(tags.count("东京 1") && tags.count("WS 节点")) << singbox.dump();

  // The node route: that node alone.
  const std::string node_route = "/api/subscribe/" + *ws.subscribe_token;
  const std::string node_yaml = fetch(node_route + "?format=clash").body;
  EXPECT_NE(node_yaml.find("WS 节点"), std::string::npos);
  EXPECT_EQ(node_yaml.find("东京 1"), std::string::npos);

  // The subscriber route: its own UUID and name, and the Reality flow.
  const std::string sub_yaml = fetch("/api/subscribe/user/sub-fmt?format=clash").body;
  EXPECT_NE(sub_yaml.find("uuid: 11111111-2222-4333-8444-555555555555\n"), std::string::npos) << sub_yaml;
  EXPECT_NE(sub_yaml.find("name: 用户 甲\n"), std::string::npos) << sub_yaml;
  EXPECT_NE(sub_yaml.find("flow: xtls-rprx-vision\n"), std::string::npos) << sub_yaml;
  EXPECT_EQ(sub_yaml.find(reality.uuid), std::string::npos) << "never the node's own UUID";
  const json sub_box = json::parse(fetch("/api/subscribe/user/sub-fmt?format=singbox").body);
  // Without this flag a document with no vless outbound would pass, as the loop would check
  // nothing.
  bool found = false;
  for (const json& out : sub_box["outbounds"]) {
    // Outbounds of other types have no uuid or flow to compare.
    if (out["type"] != "vless") continue;
    found = true;
    EXPECT_EQ(out["uuid"], "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(out["flow"], "xtls-rprx-vision");
    EXPECT_EQ(out["tls"]["reality"]["public_key"], "PUB");
  }
  EXPECT_TRUE(found);
}

TEST_F(FormatsTest, DocumentHeadersWithAndWithoutExpiry) {
  // Expiry times are the panel's wall clock: in Shanghai (UTC+8 all year)
  // 2031-06-30 23:59:59 is 1940601599 and 2030-01-01 00:00:00 is 1893427200.
  test::InZone shanghai("Asia/Shanghai");
  const std::string customer_route = "/api/subscribe/c/tok-fmt?format=clash";
  auto r = fetch(customer_route);
  // Both nodes are added up: 10 + 1 = 11 up and 20 + 2 = 22 down, and the total is the 1000 of the
  // one node that has a limit.
  EXPECT_EQ(r.header("subscription-userinfo"), "upload=11; download=22; total=1000") << "no expiry: no expire";
  EXPECT_EQ(r.header("profile-update-interval"), "12");
  // Here the title is the name alone after "base64:", while the base64 answer puts a node count
  // behind the name.
  EXPECT_EQ(r.header("profile-title"), "base64:" + security::base64_encode("张三"));
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename*=UTF-8''%E5%BC%A0%E4%B8%89_all.yaml");
  EXPECT_EQ(fetch("/api/subscribe/c/tok-fmt?format=singbox").header("content-disposition"),
            "attachment; filename*=UTF-8''%E5%BC%A0%E4%B8%89_all.json");

  // Only the customer gets an expiry. The next two checks see it on the customer's route and,
  // inherited, on the node's.
  owner.expire_at = DateTime::parse_iso("2031-06-30T23:59:59");
  db.write([&] { db::update(db, owner); });
  EXPECT_EQ(fetch(customer_route).header("subscription-userinfo"),
            "upload=11; download=22; total=1000; expire=1940601599");
  EXPECT_EQ(fetch("/api/subscribe/" + *reality.subscribe_token + "?format=singbox").header("subscription-userinfo"),
            "upload=10; download=20; total=1000; expire=1940601599")
      << "a node without its own expiry has its customer's";

  auto sub = fetch("/api/subscribe/user/sub-fmt?format=clash");
  // The customer's expiry is set by now, yet no expire appears: a subscriber does not inherit it.
  EXPECT_EQ(sub.header("subscription-userinfo"), "upload=7; download=8; total=1000");
  EXPECT_EQ(sub.header("content-disposition"), "attachment; filename*=UTF-8''%E7%94%A8%E6%88%B7%20%E7%94%B2.yaml");
  EXPECT_EQ(sub.header("profile-title"), "base64:" + security::base64_encode("用户 甲"));
  // The local sub, an HTTP answer, hides the fixture's subscriber of the same name, hence this->.
  this->sub.expire_at = DateTime::parse_iso("2030-01-01T00:00:00");
  db.write([&] { db::update(db, this->sub); });
  EXPECT_EQ(fetch("/api/subscribe/user/sub-fmt?format=clash").header("subscription-userinfo"),
            "upload=7; download=8; total=1000; expire=1893427200");
  // The base64 answers say the same; without an expiry they keep "expire=0".
  EXPECT_EQ(fetch("/api/subscribe/c/tok-fmt").header("subscription-userinfo"),
            "upload=11; download=22; total=1000; expire=1940601599");
  EXPECT_EQ(fetch("/api/subscribe/" + *reality.subscribe_token).header("subscription-userinfo"),
            "upload=10; download=20; total=1000; expire=1940601599");
  EXPECT_EQ(fetch("/api/subscribe/user/sub-fmt").header("subscription-userinfo"),
            "upload=7; download=8; total=1000; expire=1893427200");
  // A node's own expiry comes before its customer's.
  reality.expire_at = DateTime::parse_iso("2030-01-01T00:00:00");
  db.write([&] { db::update(db, reality); });
  // The empty entry asks for the base64 answer, so both kinds must prefer the node's earlier date
  // over the customer's 2031.
  for (const std::string format : {"", "?format=clash"})
    EXPECT_EQ(fetch("/api/subscribe/" + *reality.subscribe_token + format).header("subscription-userinfo"),
              "upload=10; download=20; total=1000; expire=1893427200")
        << format;
  // Both have to go: with only the node's expiry cleared, its route would fall back to the
  // customer's.
  owner.expire_at.reset();
  reality.expire_at.reset();
  // Both rows change in one write, so no request can see only one of them cleared.
  db.write([&] {
    db::update(db, owner);
    db::update(db, reality);
  });
  EXPECT_EQ(fetch("/api/subscribe/c/tok-fmt").header("subscription-userinfo"),
            "upload=11; download=22; total=1000; expire=0");
  EXPECT_EQ(fetch("/api/subscribe/" + *reality.subscribe_token).header("subscription-userinfo"),
            "upload=10; download=20; total=1000; expire=0");
}

// A browser opening an address gets a page; its script and style come from
// the panel, and nothing in the names becomes markup.
TEST_F(FormatsTest, BrowsersGetAPageThatEscapesNames) {
  const std::string browser =
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8";
  // Holds each of <, >, & and a double quote; the last matters because the page also puts text
  // into attributes.
  sub.name = "<script>alert(1)</script>&\"甲\"";
  db.write([&] { db::update(db, sub); });
  // The Host header decides the address printed on the page, so it is given here and expected
  // again in the value attribute below.
  auto r = app.get("/api/subscribe/user/sub-fmt", {browser, "Host: panel.example:8800"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r.header("content-security-policy").find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(r.header("cache-control"), "no-store");
  // Looks for the name's own tag with its content, because the page has a script element of its
  // own and a search for the bare tag would not do.
  EXPECT_EQ(r.body.find("<script>alert"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("&lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;甲&quot;"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("value=\"http://panel.example:8800/api/subscribe/user/sub-fmt\""), std::string::npos) << r.body;
  // The image is embedded in the page, so showing it needs no further request.
  EXPECT_NE(r.body.find("src=\"data:image/png;base64,"), std::string::npos);
  // 15 bytes and 1000 bytes both round to 0.00 at two decimals of a gigabyte.
  EXPECT_NE(r.body.find("0.00 GB / 0.00 GB"), std::string::npos) << "7 + 8 bytes of 1000";
  // The subscriber has no expiry, and the page says so in words where a date would stand.
  EXPECT_NE(r.body.find("长期有效"), std::string::npos);
  // The page's own files, and the same address for a proxy client.
  EXPECT_EQ(app.get("/api/subscribe/assets/page.js").header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(app.get("/api/subscribe/assets/page.css").header("content-type"), "text/css; charset=utf-8");
  // The Accept header alone separates the page from the subscription; the address is the same.
  EXPECT_EQ(app.get("/api/subscribe/user/sub-fmt", {"Accept: */*"}).header("content-type"), "text/plain; charset=utf-8");
  // An explicit format also wins over a browser's Accept header.
  EXPECT_EQ(app.get("/api/subscribe/user/sub-fmt?format=clash", {browser}).header("content-type"),
            "text/yaml; charset=utf-8");
  EXPECT_EQ(app.get("/api/subscribe/user/nothing", {browser}).status, 404);
}

// A person who opens a refused address in a browser is told why, under the
// same status; a proxy client gets the JSON refusal it always did, whatever
// a browser asked for the same address before or after.
TEST_F(SubscribeTest, BrowsersAreToldWhyAnAddressIsRefused) {
  const std::string browser =
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8";
  const std::string client = "Accept: */*";

  Customer nothing_running = customer("停了", "tok-stopped");
  // Stopped with no flag set, so neither expiry nor traffic explains it and the page can only say
  // that no node is available.
  node(nothing_running.id, "stopped by hand", NodeStatus::STOPPED, "vless://s");
  Customer lapsed = customer("过期客户", "tok-lapsed");
  // The expiry lies on the customer and its node carries no flag, so the reason must come from the
  // customer's row.
  lapsed.expire_at = DateTime::parse_iso("2020-01-01T00:00:00");
  db.write([&] { db::update(db, lapsed); });
  node(lapsed.id, "n", NodeStatus::STOPPED, "vless://l");
  Customer used_up = customer("用完", "tok-used-up");
  Node over = node(used_up.id, "over", NodeStatus::STOPPED, "vless://o");
  // Here the customer is in order and the flag on its only node gives the reason.
  over.is_traffic_exceeded = true;
  db.write([&] { db::update(db, over); });
  Customer nodes_lapsed = customer("节点到期", "tok-nodes-lapsed");
  // One node is stopped for its expiry and the other for its traffic. The page is expected to say
  // expired, so expiry comes before traffic when both apply.
  for (const bool expired : {true, false}) {
    Node n = node(nodes_lapsed.id, "stopped by the check", NodeStatus::STOPPED, "vless://e");
    (expired ? n.is_expired : n.is_traffic_exceeded) = true;
    db.write([&] { db::update(db, n); });
  }
  Customer no_link = customer("无链接", "tok-no-link");
  // Running but without a link, which leads to the refusal for a configuration not yet generated
  // and not to the one for no usable node.
  Node linkless = node(no_link.id, "n", NodeStatus::RUNNING, std::nullopt);
  Node carrier = node(no_link.id, "carrier", NodeStatus::RUNNING, "vless://c");
  // The carrier has a link, so it has to be stopped: running, it would give this customer an
  // answer in place of a refusal. It also serves as the node of the three subscribers below.
  carrier.status = NodeStatus::STOPPED;
  db.write([&] { db::update(db, carrier); });
  // All three are disabled alike; only the status tells the page why.
  auto switched_off = [&](const std::string& token, SubscriberStatus status) {
    Subscriber s;
    s.node_id = carrier.id;
    s.name = "s";
    // Pads the token with zeros to the 12 characters of the last UUID group, which gives each
    // subscriber a different UUID: "sub-over" has 8 and gets 4 zeros, "sub-disabled" has 12 and
    // gets none. Tokens must not be longer than 12, or the unsigned subtraction wraps round.
    s.uuid = "11111111-2222-4333-8444-" + std::string(12 - token.size(), '0') + token.substr(0, 12);
    s.subscribe_token = token;
    s.is_enabled = false;
    s.status = status;
    test::stored(db, s);
  };
  switched_off("sub-disabled", SubscriberStatus::DISABLED);
  switched_off("sub-expired", SubscriberStatus::EXPIRED);
  switched_off("sub-over", SubscriberStatus::TRAFFIC_EXCEEDED);

  // The detail is coarser than the title: the three switched-off subscribers share one JSON text
  // with an unknown token but get three different pages.
  struct Case {
    std::string path;
    std::string detail;  // the JSON refusal, as before
    std::string title;   // what the page says
  };
  const Case cases[] = {
      {"/api/subscribe/c/unknown", "订阅不存在或已失效", "链接无效"},
      {"/api/subscribe/unknown", "订阅不存在", "链接无效"},
      {"/api/subscribe/user/unknown", "订阅不存在", "链接无效"},
      {"/api/subscribe/c/tok-stopped", "暂无可用节点", "暂无可用节点"},
      {"/api/subscribe/c/tok-lapsed", "暂无可用节点", "订阅已到期"},
      {"/api/subscribe/c/tok-used-up", "暂无可用节点", "流量已用完"},
      {"/api/subscribe/c/tok-nodes-lapsed", "暂无可用节点", "订阅已到期"},
      {"/api/subscribe/c/tok-no-link", "节点配置未生成", "暂无可用节点"},
      {"/api/subscribe/" + *linkless.subscribe_token, "节点配置不存在", "暂无可用节点"},
      {"/api/subscribe/user/sub-disabled", "订阅不存在", "订阅已停用"},
      {"/api/subscribe/user/sub-expired", "订阅不存在", "订阅已到期"},
      {"/api/subscribe/user/sub-over", "订阅不存在", "流量已用完"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Each twice, the client first, so that a cached answer of one would show in the other.
    for (const std::string& query : {std::string(), std::string("?format=clash")}) {
      // The second round puts the client's request after the browser's, so both orders are covered
      // for each address and format.
      for (int round = 0; round < 2; ++round) {
        const auto json_answer = app.get(c.path + query, {client});
        // A refusal keeps its status and JSON body even when the Clash format was asked for.
        EXPECT_EQ(json_answer.status, 404);
        EXPECT_EQ(json_answer.header("content-type"), "application/json");
        EXPECT_EQ(json_answer.body, json({{"detail", c.detail}}).dump());

        const auto page = app.get(c.path + query, {browser});
        EXPECT_EQ(page.status, 404);
        EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
        EXPECT_EQ(page.header("content-security-policy"),
                  "default-src 'none'; script-src 'self'; style-src 'self'; img-src data:; base-uri 'none'; "
                  "form-action 'none'; frame-ancestors 'none'");
        // The reason has to be the page's heading, not merely a word somewhere in it.
        EXPECT_NE(page.body.find("<h1>" + c.title + "</h1>"), std::string::npos) << page.body;
        EXPECT_EQ(page.body.find("联系"), std::string::npos) << "no contact set";
      }
    }
  }
  // Other proxy clients keep their answers too.
  for (const char* ua : {"mihomo/1.19.0", "SFA/1.11.4 (Android 14; sing-box 1.11.4)", "v2rayN/7.10.5"})
    EXPECT_EQ(app.get("/api/subscribe/c/tok-lapsed", {"User-Agent: " + std::string(ua)}).json()["detail"],
              "暂无可用节点")
        << ua;
}

TEST(SubscribeRefusal, ThePageNamesTheSupportContactAsText) {
  // The contact contains markup characters and comes from the settings the app starts with.
  TestApp app(Environment{{"SUPPORT_CONTACT", "<b>客服</b> 微信 velmora_help & \"24h\""}});
  const auto page = app.get("/api/subscribe/c/unknown", {"Accept: text/html"});
  EXPECT_EQ(page.status, 404);
  // The contact is shown as typed: tags, ampersand and quotes appear as entities, and no b element
  // may result.
  EXPECT_NE(page.body.find("&lt;b&gt;客服&lt;/b&gt; 微信 velmora_help &amp; &quot;24h&quot;"), std::string::npos)
      << page.body;
  EXPECT_EQ(page.body.find("<b>"), std::string::npos);
  EXPECT_EQ(app.get("/api/subscribe/c/unknown").body, R"({"detail":"订阅不存在或已失效"})")
      << "proxy clients are not shown the contact";
}

}  // namespace
}  // namespace velmora
