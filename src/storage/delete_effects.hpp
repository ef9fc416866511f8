#pragma once
// What deleting a row does to related rows. The database enforces no foreign
// keys; these functions are the one place that carries the effects out.
// Call them inside Database::write. Nothing on a relay server is touched.
#include <cstdint>
#include <vector>

#include "storage/database.hpp"

namespace velmora {

// The customer, its servers and proxies, and every node on those servers,
// behind those proxies or of the customer. Domains keep the old customer_id;
// subscribers keep their node_id.
void delete_customer(Database& db, std::int64_t customer_id);
// The ids of the nodes that delete_customer removes, in order.
std::vector<std::int64_t> nodes_deleted_with_customer(Database& db, std::int64_t customer_id);
// The server and every node on it, whatever customer they belong to.
void delete_server(Database& db, std::int64_t server_id);
// The proxy and every node behind it.
void delete_socks5_proxy(Database& db, std::int64_t proxy_id);
// The domain; its nodes stay with domain_id null.
void delete_domain(Database& db, std::int64_t domain_id);
// The node and its traffic marks; its subscribers stay.
void delete_node(Database& db, std::int64_t node_id);
// The subscriber and its traffic marks.
void delete_subscriber(Database& db, std::int64_t subscriber_id);
// The same for every subscriber of the node, or of nodes that are gone;
// each gives how many were deleted.
std::int64_t delete_subscribers_of_node(Database& db, std::int64_t node_id);
std::int64_t delete_subscribers_of_deleted_nodes(Database& db);

}  // namespace velmora
