// The SK5 routes over real HTTP, against real SOCKS5 proxies.
#include <gtest/gtest.h>

#include "security/secrets.hpp"
#include "support/api_client.hpp"
#include "support/seed.hpp"
#include "support/socks5_double.hpp"
#include "support/test_http_server.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::ApiClient;
using test::TestApp;

// Nothing answers the IP information services: checks learn nothing.
Environment offline_services() {
  // A loopback port without a listener refuses at once, so a lookup fails quickly and does not
  // leave the machine.
  const std::string closed = "127.0.0.1:" + std::to_string(test::unused_loopback_port());
  return {{"IP_INFO_HOST_A", closed}, {"IP_INFO_HOST_B", closed}, {"IP_INFO_HOST_C", closed}};
}

TEST(Socks5Api, RecordsBatchesAndParsing) {
  TestApp app;
  ApiClient api(app);
  Database& db = *app.context().db;
  Customer owner = test::seed_customer(db, "owner");
  auto created = api.post("/api/socks5", {{"ip", "192.168.1.5"}, {"port", 1080}, {"username", "u"},
                                          {"password", "p@ss"}, {"customer_id", owner.id}});
  ASSERT_EQ(created.status, 200) << created.body;
  json p = created.json();
  EXPECT_EQ(created.body.find("p@ss"), std::string::npos);
  EXPECT_FALSE(p.contains("password"));
  // As with servers, the create answer does not look up the owner's name; the later GET does.
  EXPECT_EQ(p["customer_name"], nullptr);
  EXPECT_EQ(p["status"], "unknown");
  const std::string path = "/api/socks5/" + std::to_string(p["id"].get<int>());
  Socks5Proxy row = *db::find<Socks5Proxy>(db, p["id"]);
  EXPECT_EQ(security::decrypt_string(app.context().settings.ENCRYPTION_KEY, row.password->token()), "p@ss");
  EXPECT_EQ(api.get(path).json()["customer_name"], "owner");

  // Customer 999 does not exist, yet the batch is stored; the list further down then shows these
  // records with a null customer name.
  auto batch = api.post("/api/socks5/batch", {{"customer_id", 999}, {"items", {{{"ip", "10.0.0.1"}, {"port", 1}},
                                                                                {{"ip", "10.0.0.2"}, {"port", 2}, {"password", ""}}}}});
  ASSERT_EQ(batch.status, 200) << batch.body;
  ASSERT_EQ(batch.json().size(), 2u);
  EXPECT_EQ(batch.json()[1]["ip"], "10.0.0.2");
  EXPECT_FALSE(db::find<Socks5Proxy>(db, batch.json()[1]["id"])->password) << "an empty password is stored as null";
  EXPECT_EQ(api.get("/api/socks5?customer_id=999").json()["items"][0]["customer_name"], nullptr);
  // An empty batch is valid and creates nothing.
  EXPECT_EQ(api.post("/api/socks5/batch", {{"items", json::array()}}).body, "[]");
  // The first item is valid and the second has a port above 65535. The whole batch is refused, and
  // the error path carries the index 1 of the bad item.
  auto invalid = api.post("/api/socks5/batch", {{"items", {{{"ip", "10.0.0.3"}, {"port", 3}}, {{"ip", "x"}, {"port", 70000}}}}});
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(invalid.json()["detail"][0]["loc"], json({"body", "items", 1, "port"}));
  EXPECT_EQ(api.get("/api/socks5?keyword=10.0.0.3").json()["total"], 0) << "nothing stored";

  EXPECT_EQ(api.get("/api/socks5?keyword=192.168").json()["total"], 1);
  // The single record and the two from the batch make three; none has been tested yet, so all are
  // unknown.
  EXPECT_EQ(api.get("/api/socks5?status=unknown").json()["total"], 3);
  EXPECT_EQ(api.get("/api/socks5?status=available").json()["total"], 0);

  // Only the remark is sent, so the sealed password must be the same token as before.
  api.put(path, {{"remark", "r"}});
  EXPECT_EQ(db::find<Socks5Proxy>(db, p["id"])->password, row.password);
  // Unlike in a batch, an empty password in an update is stored as an empty secret and not as
  // null.
  api.put(path, {{"password", ""}});
  EXPECT_EQ(db::find<Socks5Proxy>(db, p["id"])->password, SealedSecret(""));
  EXPECT_EQ(api.put(path, {{"ip", nullptr}}).status, 500);

  // One line as address and port, one that is no proxy, one in URL form. The bad line adds to
  // fail_count and gives no item, and raw keeps each accepted line as pasted.
  auto parsed = api.post("/api/socks5/parse", {{"text", "1.2.3.4:1080\nnope\nsocks5://a:b@5.6.7.8:9"}});
  EXPECT_EQ(parsed.body, R"({"items":[{"ip":"1.2.3.4","port":1080,"username":null,"password":null,"raw":"1.2.3.4:1080"},)"
                         R"({"ip":"5.6.7.8","port":9,"username":"a","password":"b","raw":"socks5://a:b@5.6.7.8:9"}],)"
                         R"("success_count":2,"fail_count":1})");

  Server s = test::seed_server(db);
  test::seed_node(db, owner.id, s.id, p["id"], "n", NodeStatus::RUNNING, std::nullopt);
  // The node added above blocks the deletion, as it does for servers.
  EXPECT_EQ(api.del(path).json()["detail"], "该SK5下有节点，无法删除");
  EXPECT_EQ(api.get("/api/socks5/999").json()["detail"], "SK5不存在");
  // An id that is not a number fails validation before any lookup, hence 422 and not the
  // missing-record answer.
  EXPECT_EQ(api.get("/api/socks5/abc").status, 422);
}

TEST(Socks5Api, TestAndCheckStoreWhatTheyLearn) {
  // The password contains %, :, @ and /, all of which have a meaning in a proxy URL, so the login
  // works only if they reach the proxy unchanged.
  test::Microsocks proxy("user", "pa%ss:w@rd/");
  TestApp app(offline_services());
  ApiClient api(app);
  Database& db = *app.context().db;
  json good = api.post("/api/socks5", {{"ip", "127.0.0.1"}, {"port", proxy.port()}, {"username", "user"},
                                       {"password", "pa%ss:w@rd/"}}).json();
  const std::string path = "/api/socks5/" + std::to_string(good["id"].get<int>());
  // A region found by an earlier IP check.
  Socks5Proxy row = *db::find<Socks5Proxy>(db, good["id"]);
  row.region = "美国 纽约";
  // Written straight to the database, because the test needs a known region without a working
  // lookup.
  db.write([&] { db::update(db, row); });

  json result = api.post(path + "/test").json();
  EXPECT_EQ(result["success"], true) << result.dump();
  EXPECT_TRUE(result["latency"].is_number_integer());
  json stored = api.get(path).json();
  EXPECT_EQ(stored["status"], "available");
  EXPECT_EQ(stored["latency"], result["latency"]);
  EXPECT_TRUE(stored["last_check"].is_string());
  EXPECT_EQ(stored["region"], "美国 纽约") << "a connectivity test learns no region and keeps the known one";

  // The proxy works but all three information hosts are closed, so the risk is unknown with one
  // reason, and the failed lookup must not clear the stored region.
  json check = api.post(path + "/check-ip").json();
  EXPECT_EQ(check["tiktok_risk"], "unknown");
  EXPECT_EQ(check["risk_reasons"], json({"无法获取IP信息（代理可能限制出口）"}));
  EXPECT_EQ(api.get(path).json()["region"], "美国 纽约");

  // No listener at all: the message names a refused connection, and the row ends up unavailable
  // with a null latency.
  json closed = api.post("/api/socks5", {{"ip", "127.0.0.1"}, {"port", test::unused_loopback_port()}}).json();
  const std::string closed_path = "/api/socks5/" + std::to_string(closed["id"].get<int>());
  json refused = api.post(closed_path + "/test").json();
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["message"], "连接被拒绝：端口可能未开放");
  json after = api.get(closed_path).json();
  EXPECT_EQ(after["status"], "unavailable");
  EXPECT_EQ(after["latency"], nullptr);

  // A password that no longer decrypts counts as none: the proxy then wants credentials.
  row = *db::find<Socks5Proxy>(db, good["id"]);
  // Set on the row directly, since a password sent through the API would be encrypted and so
  // decrypt again.
  row.password = SealedSecret("not-a-token");
  db.write([&] { db::update(db, row); });
  EXPECT_NE(api.post(path + "/test").json()["success"], true);
}

TEST(Socks5Api, CheckIpStoresCountryAndCityAsRegion) {
  // Started without credentials, matching the record below that has none.
  test::Microsocks proxy;
  test::TestHttpServer service_a([](const std::string&) {
    return test::HttpReply{200, R"({"status":"success","query":"203.0.113.9","country":"美国","countryCode":"US",)"
                                R"("regionName":"纽约州","city":"纽约","isp":"Comcast Cable","org":"Comcast","as":"AS7922",)"
                                R"("proxy":false,"hosting":false})"};
  });
  Environment env = offline_services();
  // Only the first host is replaced; the other two stay closed, so everything learned comes from
  // this one reply.
  env["IP_INFO_HOST_A"] = service_a.host();
  TestApp app(env);
  ApiClient api(app);
  json p = api.post("/api/socks5", {{"ip", "127.0.0.1"}, {"port", proxy.port()}}).json();
  const std::string path = "/api/socks5/" + std::to_string(p["id"].get<int>());
  auto r = api.post(path + "/check-ip");
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared on the raw text because a parsed json object sorts its keys and would lose the order.
  EXPECT_EQ(r.body.rfind(R"({"ip":"203.0.113.9","country":"美国",)", 0), 0u) << "fields in answer order";
  json check = r.json();
  EXPECT_EQ(check["country_code"], "US");
  // The reply has both proxy and hosting false, and the address is rated residential with low
  // risk.
  EXPECT_EQ(check["ip_type"], "residential");
  EXPECT_EQ(check["tiktok_risk"], "low");
  json stored = api.get(path).json();
  // Country and city joined by a space; the regionName in the reply, 纽约州, does not appear.
  EXPECT_EQ(stored["region"], "美国 纽约");
  EXPECT_EQ(stored["status"], "unknown") << "an IP check leaves the test's fields alone";
  EXPECT_EQ(stored["last_check"], nullptr);
}

}  // namespace
}  // namespace velmora
