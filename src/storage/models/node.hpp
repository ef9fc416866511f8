/*
 * Ties one row of the nodes table to a struct whose members the repository templates reach through
 * member pointers. Reading fills a default-built Node column by column, so a value that cannot be
 * read leaves the member's initial value in place. Writing goes the other way: an empty optional
 * is bound as null, and update writes the full column list. The secret members travel as
 * SealedSecret, whose token is what gets bound.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/datetime.hpp"
#include "security/secret.hpp"
#include "storage/column.hpp"
#include "domain/enums.hpp"

namespace velmora {

// One Xray inbound on a relay server with a SOCKS5 exit.
// Older versions stored reality_private_key and config_json in the clear:
// security::unseal reads them as they are.
struct Node {
  // 0 means not yet stored: insert then obtains an id and writes it back here.
  std::int64_t id = 0;
  // The schema deletes a node together with its customer, server or proxy, while deleting its
  // domain just clears domain_id.
  std::int64_t customer_id = 0;
  std::int64_t server_id = 0;
  std::int64_t socks5_id = 0;
  std::optional<std::int64_t> domain_id;
  std::string name;
  NodeProtocol protocol = NodeProtocol::VLESS_REALITY;
  std::int64_t listen_port = 443;
  std::string uuid;
  std::optional<std::string> reality_dest;
  std::optional<std::string> reality_server_names;
  std::optional<SealedSecret> reality_private_key;
  std::optional<std::string> reality_public_key;
  std::optional<std::string> reality_short_id;
  std::optional<SealedSecret> config_json;
  std::optional<std::string> share_link;
  std::optional<std::string> subscribe_token;
  NodeStatus status = NodeStatus::UNKNOWN;
  std::optional<std::int64_t> latency;
  std::optional<DateTime> last_check;
  // The traffic counters are NOT NULL in the schema, unlike those of Subscriber, so they have no
  // empty state.
  std::int64_t traffic_up = 0;
  std::int64_t traffic_down = 0;
  std::int64_t traffic_total = 0;
  std::optional<std::int64_t> traffic_limit;
  std::optional<DateTime> last_traffic_sync;
  std::optional<DateTime> expire_at;
  bool is_expired = false;
  bool is_traffic_exceeded = false;
  DateTime created_at;
  DateTime updated_at;
};

template <> struct Table<Node> {
  static constexpr const char* name = "nodes";
  static constexpr auto columns() {
    using R = Node;
    // Names are spliced into the SQL as written and must match the schema; id leads because
    // read_row reports later unreadable fields by row.id.
    return std::tuple{
        col("id", &R::id), col("customer_id", &R::customer_id), col("server_id", &R::server_id),
        col("socks5_id", &R::socks5_id), col("domain_id", &R::domain_id), col("name", &R::name),
        col("protocol", &R::protocol), col("listen_port", &R::listen_port), col("uuid", &R::uuid),
        col("reality_dest", &R::reality_dest), col("reality_server_names", &R::reality_server_names),
        col("reality_private_key", &R::reality_private_key),
        col("reality_public_key", &R::reality_public_key),
        col("reality_short_id", &R::reality_short_id), col("config_json", &R::config_json),
        col("share_link", &R::share_link), col("subscribe_token", &R::subscribe_token),
        col("status", &R::status), col("latency", &R::latency), col("last_check", &R::last_check),
        col("traffic_up", &R::traffic_up), col("traffic_down", &R::traffic_down),
        col("traffic_total", &R::traffic_total), col("traffic_limit", &R::traffic_limit),
        col("last_traffic_sync", &R::last_traffic_sync), col("expire_at", &R::expire_at),
        col("is_expired", &R::is_expired), col("is_traffic_exceeded", &R::is_traffic_exceeded),
        col("created_at", &R::created_at), col("updated_at", &R::updated_at)};
  }
};

}  // namespace velmora
