// The domains routes over real HTTP.
#include <gtest/gtest.h>

#include "storage/models/domain.hpp"
#include "support/api_client.hpp"
#include "support/seed.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::ApiClient;
using test::TestApp;

// Creates, renames, lists and deletes domains over HTTP, with owners and nodes seeded in the
// database. The main rules are that a domain's text is unique, that its customer never changes
// through an update, and that domains and the rows around them outlive each other's deletion.
TEST(Domains, CreateReadUpdateDelete) {
  TestApp app;
  ApiClient api(app);
  Database& db = *app.context().db;
  Customer owner = test::seed_customer(db, "owner");

  auto r = api.post("/api/domains", {{"domain", "a.example.com"}, {"customer_id", owner.id}, {"remark", "r"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.substr(0, 6), R"({"id":)");
  json d = r.json();
  EXPECT_EQ(d["customer_name"], nullptr) << "not looked up on creation";
  EXPECT_EQ(d["ssl_status"], "none");
  EXPECT_EQ(d["ssl_expire_at"], nullptr);
  // contains() is needed here, because indexing a missing key would read as null.
  EXPECT_FALSE(d.contains("updated_at"));
  std::string path = "/api/domains/" + std::to_string(d["id"].get<int>());
  // Reading by id does look the owner's name up.
  EXPECT_EQ(api.get(path).json()["customer_name"], "owner");

  EXPECT_EQ(api.post("/api/domains", {{"domain", "a.example.com"}}).json()["detail"], "域名已存在");
  ASSERT_EQ(api.post("/api/domains", {{"domain", "A.example.com"}}).status, 200) << "case matters";
  // The variant created just above now takes this text, so renaming onto it collides. A domain's
  // own row is left out of that check.
  EXPECT_EQ(api.put(path, {{"domain", "A.example.com"}}).json()["detail"], "域名已存在");
  EXPECT_EQ(api.put(path, {{"domain", "a.example.com"}}).status, 200) << "its own text";
  // Customer 999 does not exist, yet the update succeeds because the field is ignored; the null
  // remark sent with it does take effect.
  auto moved = api.put(path, {{"customer_id", 999}, {"remark", nullptr}}).json();
  EXPECT_EQ(moved["customer_id"], owner.id) << "the customer is fixed at creation";
  EXPECT_EQ(moved["remark"], nullptr);
  EXPECT_EQ(api.put(path, {{"domain", nullptr}}).status, 500);

  // A node naming the domain keeps running without it.
  Server s = test::seed_server(db);
  Socks5Proxy p = test::seed_proxy(db);
  Node n = test::seed_node(db, owner.id, s.id, p.id, "n", NodeStatus::RUNNING, "x");
  n.domain_id = d["id"].get<std::int64_t>();
  db.write([&] { db::update(db, n); });
  EXPECT_EQ(api.del(path).body, R"({"message":"删除成功"})");
  // The node's row must still exist, with only its reference emptied.
  EXPECT_FALSE(db::find<Node>(db, n.id)->domain_id);
  EXPECT_EQ(api.get(path).json()["detail"], "域名不存在");
  EXPECT_EQ(api.del(path).status, 404);
}

TEST(Domains, ListFiltersAndCustomerNames) {
  TestApp app;
  ApiClient api(app);
  Database& db = *app.context().db;
  Customer gone = test::seed_customer(db, "gone");
  // An id of 0 is stored as given and differs from having no customer.
  api.post("/api/domains", {{"domain", "zero.example"}, {"customer_id", 0}});
  api.post("/api/domains", {{"domain", "none.example"}});
  api.post("/api/domains", {{"domain", "gone.example"}, {"customer_id", gone.id}});
  // The domain stays behind and keeps the deleted customer's id, so its name can no longer be
  // found.
  api.del("/api/customers/" + std::to_string(gone.id));

  json all = api.get("/api/domains").json();
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["items"][0]["domain"], "gone.example");
  EXPECT_EQ(all["items"][0]["customer_id"], gone.id);
  EXPECT_EQ(all["items"][0]["customer_name"], nullptr);
  // 0 must act as a real filter value; treated as no filter, it would return all three.
  json zero = api.get("/api/domains?customer_id=0").json();
  ASSERT_EQ(zero["total"], 1);
  EXPECT_EQ(zero["items"][0]["domain"], "zero.example");
  // Searching ignores case, although uniqueness does not.
  EXPECT_EQ(api.get("/api/domains?keyword=NONE").json()["total"], 1);
  EXPECT_EQ(api.get("/api/domains?customer_id=x").status, 422);
  EXPECT_EQ(api.post("/api/domains", {{"domain", std::string(256, 'd')}}).status, 422);
  EXPECT_EQ(api.post("/api/domains", {{"domain", "x"}, {"customer_id", "abc"}}).status, 422);
}

}  // namespace
}  // namespace velmora
