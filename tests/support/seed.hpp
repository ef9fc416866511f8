/*
 * Builds customers, servers, proxies and nodes with just the fields a test needs and inserts each
 * in a write of its own. A node takes the ids of its customer, server and proxy as plain numbers,
 * so those rows are normally seeded first.
 */
#pragma once
// Rows written straight through the storage layer, for tests of routes whose
// own creation paths are elsewhere (nodes are deployed over SSH).
#include <cstdint>
#include <optional>
#include <string>

#include "storage/database.hpp"
#include "storage/models/customer.hpp"
#include "storage/models/node.hpp"
#include "storage/models/server.hpp"
#include "storage/models/socks5.hpp"
#include "storage/models/subscriber.hpp"
#include "storage/repository.hpp"

namespace velmora::test {

// `row` is a copy that the insert works on and that is then returned, so the caller gets the row
// as it stood after the insert.
template <class Row>
Row stored(Database& db, Row row) {
  db.write([&] { db::insert(db, row); });
  return row;
}

inline Customer seed_customer(Database& db, const std::string& name, std::optional<DateTime> expire_at = std::nullopt) {
  Customer c;
  c.name = name;
  c.expire_at = expire_at;
  return stored(db, c);
}

inline Server seed_server(Database& db, const std::string& ip = "203.0.113.7", ServerStatus status = ServerStatus::UNKNOWN) {
  Server s;
  s.name = "relay-" + ip;
  s.ip = ip;
  s.status = status;
  return stored(db, s);
}

inline Socks5Proxy seed_proxy(Database& db, const std::string& ip = "198.51.100.9", std::int64_t port = 1080,
                              Socks5Status status = Socks5Status::UNKNOWN) {
  Socks5Proxy p;
  p.ip = ip;
  p.port = port;
  p.status = status;
  return stored(db, p);
}

inline Node seed_node(Database& db, std::int64_t customer, std::int64_t server, std::int64_t proxy,
                      const std::string& name, NodeStatus status, std::optional<std::string> link = std::nullopt) {
  static int counter = 0;
  // The count runs through the whole test program, whatever the database, so token and port differ
  // between nodes: the first gets node-token-1, port 20001 and a uuid ending in 100000000001,
  // whose last group keeps its twelve digits.
  ++counter;
  Node n;
  n.customer_id = customer;
  n.server_id = server;
  n.socks5_id = proxy;
  n.name = name;
  n.status = status;
  n.share_link = std::move(link);
  n.uuid = "00000000-0000-4000-8000-" + std::to_string(100000000000 + counter);
  n.subscribe_token = "node-token-" + std::to_string(counter);
  n.listen_port = 20000 + counter;
  return stored(db, n);
}

}  // namespace velmora::test
