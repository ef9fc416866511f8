/*
 * Runs the storage layer against a real SQLite database and checks both the stored text and what
 * is read back. The add_ helpers each insert one row in a transaction of their own and return its
 * id, and the tests build their customers, servers, proxies and nodes from them. Later tests
 * delete through the delete_ functions and check which rows go, which stay and which keep naming
 * an id that is gone. The last test needs no database and covers values worked out from a
 * subscriber alone.
 */
#include <gtest/gtest.h>

#include <functional>

#include "storage/delete_effects.hpp"
#include "storage/models/customer.hpp"
#include "storage/models/domain.hpp"
#include "storage/models/node.hpp"
#include "storage/models/server.hpp"
#include "storage/models/socks5.hpp"
#include "storage/models/subscriber.hpp"
#include "storage/repository.hpp"
#include "unit/storage/storage_fixture.hpp"

namespace velmora {
namespace {

using test::StorageTest;

// The insert fills in the id of the object passed to it, which is why c.id can be returned once
// the write has finished.
std::int64_t add_customer(Database& db, const std::string& name) {
  Customer c;
  c.name = name;
  db.write([&] { db::insert(db, c); });
  return c.id;
}

// With no customer the server belongs to nobody, and deleting a customer must leave it alone.
std::int64_t add_server(Database& db, std::optional<std::int64_t> customer) {
  Server s;
  s.customer_id = customer;
  s.name = "relay";
  s.ip = "127.0.0.1";
  s.ssh_password = SealedSecret("token");
  db.write([&] { db::insert(db, s); });
  return s.id;
}

std::int64_t add_proxy(Database& db, std::optional<std::int64_t> customer) {
  Socks5Proxy p;
  p.customer_id = customer;
  p.ip = "127.0.0.1";
  p.port = 1080;
  db.write([&] { db::insert(db, p); });
  return p.id;
}

// The uuid is made of the three ids, so two nodes with the same customer, server and proxy would
// share it. Callers that want distinct ones vary an id, and the proxy id need not name a stored
// row.
std::int64_t add_node(Database& db, std::int64_t customer, std::int64_t server, std::int64_t proxy,
                      std::optional<std::int64_t> domain = std::nullopt) {
  Node n;
  n.customer_id = customer;
  n.server_id = server;
  n.socks5_id = proxy;
  n.domain_id = domain;
  n.name = "node";
  n.uuid = "u-" + std::to_string(customer) + "-" + std::to_string(server) + "-" + std::to_string(proxy);
  db.write([&] { db::insert(db, n); });
  return n.id;
}

std::int64_t add_subscriber(Database& db, std::int64_t node) {
  // Counts across all tests in the process, so uuids and tokens stay distinct even for several
  // subscribers of one node.
  static int k = 0;
  Subscriber s;
  s.node_id = node;
  s.name = "sub";
  s.uuid = "uuid-" + std::to_string(++k);
  s.subscribe_token = "tok-" + std::to_string(k);
  db.write([&] { db::insert(db, s); });
  return s.id;
}

TEST_F(StorageTest, StoredFormsAndDefaults) {
  Customer c;
  c.name = "Alice";
  c.customer_type = CustomerType::SHORT_VIDEO;
  // The offset is not applied: the clock time 23:59:59 is stored as written, and it reads back
  // below without an offset.
  c.expire_at = DateTime::parse_iso("2025-01-31T23:59:59+08:00");
  db.write([&] { db::insert(db, c); });
  EXPECT_EQ(text("SELECT customer_type FROM customers"), "SHORT_VIDEO");
  EXPECT_EQ(text("SELECT expire_at FROM customers"), "2025-01-31 23:59:59.000000");
  // The same form as expire_at above: 10 for the date, 1 for the space, 8 for the time and 7 for
  // the point and microseconds make 26.
  EXPECT_EQ(text("SELECT length(created_at) FROM customers"), "26");
  EXPECT_EQ(text("SELECT contact FROM customers"), "<null>");

  std::int64_t server = add_server(db, std::nullopt);
  EXPECT_EQ(text("SELECT status || ',' || is_own || ',' || ssh_port || ',' || ssh_user FROM servers"), "UNKNOWN,0,22,root");
  std::int64_t proxy = add_proxy(db, std::nullopt);
  std::int64_t node = add_node(db, c.id, server, proxy);
  EXPECT_EQ(text("SELECT protocol || ',' || status || ',' || listen_port || ',' || traffic_total || ',' || "
                 "is_expired || ',' || is_traffic_exceeded FROM nodes"),
            "VLESS_REALITY,UNKNOWN,443,0,0,0");
  add_subscriber(db, node);
  // The three counters are joined without commas, so three zeros read as "000".
  EXPECT_EQ(text("SELECT status || ',' || is_enabled || ',' || traffic_up || traffic_down || traffic_total FROM subscribers"),
            "active,1,000");

  auto back = db::find<Customer>(db, c.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->customer_type, CustomerType::SHORT_VIDEO);
  EXPECT_EQ(back->expire_at->to_iso(), "2025-01-31T23:59:59");
  // Reads the row back through the typed layer, where the stored text "active" must become the
  // enum value again.
  auto sub = db::select_one<Subscriber>(db, "WHERE node_id = ?", node);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->status, SubscriberStatus::ACTIVE);
  EXPECT_EQ(sub->is_enabled, true);
}

// One bad stored value is one bad field: the rest of the row still reads.
TEST_F(StorageTest, UnreadableValueLeavesItsFieldEmptyAndTheRowReadable) {
  const std::int64_t customer = add_customer(db, "x");
  const std::int64_t node = add_node(db, customer, add_server(db, customer), add_proxy(db, customer));
  struct Case {
    const char* update;
    std::function<void()> check;
  };
  // The fallback depends on the field's type: an optional becomes empty, a node's status becomes
  // UNKNOWN and a plain time becomes DateTime{}. The cases run in order on the same rows, and
  // earlier bad values stay in place.
  const Case cases[] = {
      {"UPDATE customers SET customer_type = 'live'",
       [&] { EXPECT_EQ(db::find<Customer>(db, customer)->customer_type, CustomerType::LIVE); }},
      {"UPDATE customers SET expire_at = '2025-02-30 garbage'",
       [&] { EXPECT_FALSE(db::find<Customer>(db, customer)->expire_at); }},
      {"UPDATE nodes SET traffic_limit = 'lots', status = 'BROKEN', created_at = 'yesterday'", [&] {
         const Node n = *db::find<Node>(db, node);
         EXPECT_FALSE(n.traffic_limit);
         EXPECT_EQ(n.status, NodeStatus::UNKNOWN);
         EXPECT_EQ(n.created_at, DateTime{});
         EXPECT_EQ(n.name, "node") << "the readable fields stay";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    // Raw SQL goes round the typed layer, which could not write such values. SQLite column types
    // are only affinities, so an integer column accepts 'lots'.
    db.connection().exec(c.update);
    c.check();
  }
}

TEST_F(StorageTest, FailedWriteStoresNothing) {
  // The first insert succeeds and the second breaks a not-null rule. The count of 0 afterwards
  // shows that the exception rolled back the whole block, including the row that was already in.
  EXPECT_THROW(db.write([&] {
    Customer c;
    c.name = "first";
    db::insert(db, c);
    db::execute(db, "INSERT INTO customers (name) VALUES ('missing not-null columns')");
  }),
               SQLite::Exception);
  EXPECT_EQ(db::count<Customer>(db, ""), 0);
  // Outside db.write there is no transaction, so the insert is refused before it reaches the
  // table.
  EXPECT_THROW(db::insert(db, *std::make_unique<Customer>()), std::logic_error) << "writes need a transaction";
}

TEST_F(StorageTest, UpdateStampsOnlyRealChanges) {
  std::int64_t id = add_customer(db, "a");
  Customer before = *db::find<Customer>(db, id);
  // An exact copy of the row as read: with no field different, the update must report false.
  Customer same = before;
  EXPECT_FALSE(db.write([&] { return db::update_if_changed(db, same, before); }));
  Customer changed = before;
  changed.remark = "note";
  EXPECT_TRUE(db.write([&] { return db::update_if_changed(db, changed, before); }));
  // A real change also moves updated_at, and the strict comparison means that the new stamp must
  // be later than the one from the insert.
  EXPECT_GT(db::find<Customer>(db, id)->updated_at, before.updated_at);
}

std::int64_t add_domain(Database& db, const std::string& name) {
  Domain d;
  d.domain = name;
  db.write([&] { db::insert(db, d); });
  return d.id;
}

// Whatever still names a deleted row (a node's subscribers, a customer's
// domains, history, events) must not pass to the next row of that table.
TEST_F(StorageTest, IdOfDeletedNewestRowIsNeverGivenOutAgain) {
  // These rows stay for the whole test, since the cases below hang their own rows on them.
  const std::int64_t customer = add_customer(db, "owner");
  const std::int64_t server = add_server(db, customer);
  const std::int64_t proxy = add_proxy(db, customer);
  const std::int64_t node = add_node(db, customer, server, proxy);
  struct Case {
    const char* table;
    std::function<std::int64_t()> add;
    std::function<void(std::int64_t)> erase;
  };
  // Shared by the cases, so each customer, domain and node added gets a name or proxy id not used
  // before. The node case adds 100 and the counter to the proxy id, which keeps the uuids apart.
  int k = 0;
  const Case cases[] = {
      {"customers", [&] { return add_customer(db, "c" + std::to_string(++k)); },
       [&](std::int64_t id) { db.write([&] { db::erase<Customer>(db, id); }); }},
      {"servers", [&] { return add_server(db, customer); },
       [&](std::int64_t id) { db.write([&] { db::erase<Server>(db, id); }); }},
      {"socks5_proxies", [&] { return add_proxy(db, customer); },
       [&](std::int64_t id) { db.write([&] { db::erase<Socks5Proxy>(db, id); }); }},
      {"domains", [&] { return add_domain(db, "d" + std::to_string(++k) + ".example.com"); },
       [&](std::int64_t id) { db.write([&] { db::erase<Domain>(db, id); }); }},
      {"nodes", [&] { return add_node(db, customer, server, proxy + 100 + ++k); },
       [&](std::int64_t id) { db.write([&] { db::erase<Node>(db, id); }); }},
      {"subscribers", [&] { return add_subscriber(db, node); },
       [&](std::int64_t id) { db.write([&] { db::erase<Subscriber>(db, id); }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // Two rows are added so that a lower one remains when the newest goes. If the adds give ids 2
    // and 3 and 3 is erased, an id taken as the highest row plus one would be 3 again; the test
    // wants 4.
    c.add();
    const std::int64_t newest = c.add();
    c.erase(newest);
    EXPECT_EQ(c.add(), newest + 1) << "the deleted newest id stays retired";
  }
}

TEST_F(StorageTest, DeletingACustomerTakesItsServersProxiesAndEveryNodeOnThem) {
  std::int64_t alice = add_customer(db, "alice");
  std::int64_t bob = add_customer(db, "bob");
  std::int64_t alice_server = add_server(db, alice);
  std::int64_t alice_proxy = add_proxy(db, alice);
  std::int64_t own_server = add_server(db, std::nullopt);
  std::int64_t own_proxy = add_proxy(db, std::nullopt);
  Domain d;
  d.domain = "bob.example";
  // The domain belongs to alice in spite of its name, so that the check at the end has a link to a
  // deleted customer.
  d.customer_id = alice;
  db.write([&] { db::insert(db, d); });

  // Each of the first three nodes touches alice in one way only: by her server, by her proxy, or
  // as her own node. The fourth has no link to her and must survive, so each path of the deletion
  // is tested by itself.
  std::int64_t bob_on_alice_server = add_node(db, bob, alice_server, own_proxy);
  std::int64_t bob_via_alice_proxy = add_node(db, bob, own_server, alice_proxy);
  std::int64_t alice_node = add_node(db, alice, own_server, own_proxy);
  std::int64_t bob_kept = add_node(db, bob, own_server, own_proxy);
  std::int64_t sub = add_subscriber(db, bob_on_alice_server);

  delete_customer(db, alice);
  EXPECT_FALSE(db::find<Customer>(db, alice));
  EXPECT_FALSE(db::find<Server>(db, alice_server));
  EXPECT_FALSE(db::find<Socks5Proxy>(db, alice_proxy));
  for (auto n : {bob_on_alice_server, bob_via_alice_proxy, alice_node}) EXPECT_FALSE(db::find<Node>(db, n)) << n;
  EXPECT_TRUE(db::find<Node>(db, bob_kept));
  EXPECT_TRUE(db::find<Server>(db, own_server));
  EXPECT_EQ(db::find<Domain>(db, d.id)->customer_id, alice) << "domains keep the old customer id";
  // The subscriber still names a node that is gone. Such leftovers are harmless only as long as
  // that node id is not given to a new row.
  EXPECT_EQ(db::find<Subscriber>(db, sub)->node_id, bob_on_alice_server) << "subscribers stay";
}

TEST_F(StorageTest, DeletingServersProxiesDomainsAndNodes) {
  std::int64_t c = add_customer(db, "c");
  std::int64_t s1 = add_server(db, std::nullopt), s2 = add_server(db, std::nullopt);
  std::int64_t p1 = add_proxy(db, std::nullopt), p2 = add_proxy(db, std::nullopt);
  Domain d;
  d.domain = "x.example";
  db.write([&] { db::insert(db, d); });
  // One node sits on s1, one goes through p1, and the third uses neither, so each deletion below
  // should take exactly one node.
  std::int64_t on_s1 = add_node(db, c, s1, p2, d.id);
  std::int64_t via_p1 = add_node(db, c, s2, p1, d.id);
  std::int64_t other = add_node(db, c, s2, p2, d.id);

  // Runs first, while all three nodes exist: deleting a domain clears the link in its nodes and
  // keeps the nodes themselves.
  delete_domain(db, d.id);
  EXPECT_EQ(db::count<Node>(db, "WHERE domain_id IS NULL"), 3);
  delete_server(db, s1);
  EXPECT_FALSE(db::find<Node>(db, on_s1));
  delete_socks5_proxy(db, p1);
  EXPECT_FALSE(db::find<Node>(db, via_p1));
  std::int64_t sub = add_subscriber(db, other);
  // The only node left by now, so the count must drop to 0 while its subscriber stays.
  delete_node(db, other);
  EXPECT_EQ(db::count<Node>(db, ""), 0);
  EXPECT_TRUE(db::find<Subscriber>(db, sub));
}

TEST(SubscriberValues, ExpiryLimitAndXrayName) {
  DateTime now = DateTime::parse_iso("2025-06-01T12:00:00").value();
  Subscriber s;
  s.id = 7;
  s.node_id = 3;
  // The name is built from both ids, so it needs a subscriber that has its id and node set.
  EXPECT_EQ(xray_email(s), "sub_7@node_3");
  EXPECT_FALSE(is_expired(s, now));
  s.expire_at = now;
  EXPECT_TRUE(is_expired(s, now)) << "expired exactly at its time";
  s.expire_at = now.plus_seconds(1);
  EXPECT_FALSE(is_expired(s, now));

  struct Case {
    std::optional<std::int64_t> limit, total;
    bool exceeded;
  };
  // A limit that is unset or 0 means no limit, and an unset total never exceeds one. Reaching the
  // limit counts: 99 of 100 is within it, 100 of 100 is not.
  for (const Case& c : {Case{std::nullopt, 500, false}, Case{0, 500, false}, Case{100, 99, false},
                        Case{100, 100, true}, Case{100, std::nullopt, false}}) {
    s.traffic_limit = c.limit;
    s.traffic_total = c.total;
    EXPECT_EQ(is_traffic_exceeded(s), c.exceeded);
  }
}

}  // namespace
}  // namespace velmora
