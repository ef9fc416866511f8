/*
 * Removes a row together with the rows that depend on it, each function doing its statements
 * inside Database::write. A write within a write joins the open transaction, so delete_customer
 * can call delete_server and delete_socks5_proxy and still commit or roll back as a whole. History
 * is deleted by the ids to be removed, while traffic marks are swept afterwards by looking for
 * owners that no longer exist. That fixes the order of statements: bulk history before the owners,
 * marks after them.
 */
#include "storage/delete_effects.hpp"

#include "storage/models/customer.hpp"
#include "storage/models/domain.hpp"
#include "storage/models/node.hpp"
#include "storage/models/server.hpp"
#include "storage/models/socks5.hpp"
#include "storage/models/subscriber.hpp"
#include "storage/repository.hpp"
#include "storage/traffic_history.hpp"

namespace velmora {
namespace {

// A node's traffic marks and history go with it.
void drop_orphan_marks(Database& db) {
  // Looks at the whole table instead of one id, so it finds a mark only once its node's row is
  // gone.
  db::execute(db, "DELETE FROM node_traffic_marks WHERE node_id NOT IN (SELECT id FROM nodes)");
}

// Deletes the nodes whose `column` is `id`, with their history.
void delete_nodes_of(Database& db, const char* column, std::int64_t id) {
  // A placeholder can't stand for a column name, so `column` is spliced into the text; callers
  // pass literals, and the id is bound.
  const std::string nodes = std::string("SELECT id FROM nodes WHERE ") + column + " = ?";
  // History must go before the nodes: the subquery finds their ids in `nodes` and would match
  // nothing once those rows are deleted.
  db::execute(db, "DELETE FROM traffic_history WHERE kind = ? AND object_id IN (" + nodes + ")",
              static_cast<int>(db::HistoryOf::NODE), id);
  db::execute(db, std::string("DELETE FROM nodes WHERE ") + column + " = ?", id);
  drop_orphan_marks(db);
}

}  // namespace

void delete_server(Database& db, std::int64_t server_id) {
  db.write([&] {
    delete_nodes_of(db, "server_id", server_id);
    db::erase<Server>(db, server_id);
  });
}

void delete_socks5_proxy(Database& db, std::int64_t proxy_id) {
  db.write([&] {
    delete_nodes_of(db, "socks5_id", proxy_id);
    db::erase<Socks5Proxy>(db, proxy_id);
  });
}

std::vector<std::int64_t> nodes_deleted_with_customer(Database& db, std::int64_t customer_id) {
  std::vector<std::int64_t> ids;
  // All three conditions share the parameter ?1, so one bind serves them. A node that matches in
  // several ways, say by customer and by server, is still listed once. The answer comes from the
  // present rows, so ask before delete_customer runs.
  SQLite::Statement q(db.connection(),
                      "SELECT id FROM nodes WHERE customer_id = ?1 "
                      "OR server_id IN (SELECT id FROM servers WHERE customer_id = ?1) "
                      "OR socks5_id IN (SELECT id FROM socks5_proxies WHERE customer_id = ?1) ORDER BY id");
  q.bind(1, static_cast<std::int64_t>(customer_id));
  while (q.executeStep()) ids.push_back(q.getColumn(0).getInt64());
  return ids;
}

void delete_customer(Database& db, std::int64_t customer_id) {
  db.write([&] {
    for (const Server& s : db::select<Server>(db, "WHERE customer_id = ?", customer_id))
      delete_server(db, s.id);
    for (const Socks5Proxy& p : db::select<Socks5Proxy>(db, "WHERE customer_id = ?", customer_id))
      delete_socks5_proxy(db, p.id);
    // Left for this step are the customer's nodes that use neither a server nor a proxy of its
    // own, such as a node of customer 7 on a server of customer 3.
    delete_nodes_of(db, "customer_id", customer_id);
    db::erase<Customer>(db, customer_id);
  });
}

void delete_domain(Database& db, std::int64_t domain_id) {
  db.write([&] {
    // Detaching a node counts as a change to it, so updated_at moves too.
    db::execute(db, "UPDATE nodes SET domain_id = NULL, updated_at = ? WHERE domain_id = ?",
                DateTime::now(), domain_id);
    db::erase<Domain>(db, domain_id);
  });
}

void delete_node(Database& db, std::int64_t node_id) {
  db.write([&] {
    db::erase<Node>(db, node_id);
    db::erase_traffic_history(db, db::HistoryOf::NODE, node_id);
    drop_orphan_marks(db);
  });
}

void delete_subscriber(Database& db, std::int64_t subscriber_id) {
  db.write([&] {
    db::erase<Subscriber>(db, subscriber_id);
    db::erase_traffic_history(db, db::HistoryOf::SUBSCRIBER, subscriber_id);
    // Runs after the erase above, since the sweep recognises a mark by its missing subscriber.
    db::execute(db, "DELETE FROM subscriber_traffic_marks WHERE subscriber_id NOT IN (SELECT id FROM subscribers)");
  });
}

namespace {

// Deletes the subscribers that `ids` (a SELECT of subscriber ids, with
// `params` bound) names, with their history and marks, in one pass; gives
// how many went.
template <class... P>
std::int64_t delete_subscribers_in(Database& db, const std::string& ids, const P&... params) {
  return db.write([&] {
    // `ids` is embedded in both deletes, so `params` are bound once for each; here they follow the
    // kind, whose placeholder comes first.
    db::execute(db, "DELETE FROM traffic_history WHERE kind = ? AND object_id IN (" + ids + ")",
                static_cast<int>(db::HistoryOf::SUBSCRIBER), params...);
    // The returned count covers subscribers only, not the history or marks removed with them.
    const int deleted = db::execute(db, "DELETE FROM subscribers WHERE id IN (" + ids + ")", params...);
    db::execute(db, "DELETE FROM subscriber_traffic_marks WHERE subscriber_id NOT IN (SELECT id FROM subscribers)");
    return static_cast<std::int64_t>(deleted);
  });
}

}  // namespace

std::int64_t delete_subscribers_of_node(Database& db, std::int64_t node_id) {
  return delete_subscribers_in(db, "SELECT id FROM subscribers WHERE node_id = ?", node_id);
}

std::int64_t delete_subscribers_of_deleted_nodes(Database& db) {
  // When no nodes are left, NOT IN an empty set is true and every subscriber is deleted.
  return delete_subscribers_in(db, "SELECT id FROM subscribers WHERE node_id NOT IN (SELECT id FROM nodes)");
}

}  // namespace velmora
