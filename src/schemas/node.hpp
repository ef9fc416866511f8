/*
 * Describes the node data exchanged with clients, from the deploy request and the list query to
 * the full node record, share data, traffic figures and a report on many nodes at once.
 * NodeDeployRequest has the strictest rules: its port is bounded, and its Reality texts are tied
 * to the TextForm objects declared ahead of it, which point to the host name checks. The answers
 * list keys without rules, and their optional members stand for values a node may lack.
 */
#pragma once
// Records of the nodes routes.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "schemas/host_names.hpp"
#include "schemas/record.hpp"

namespace velmora::schema {

// Both reach Xray's configuration and every share link as they are: a
// space, "&", "#" or a line feed would break a link or a subscription body.
inline constexpr TextForm kRealityTargetForm{
    &is_host_with_optional_port,
    "Value error, reality_dest must be a host name with an optional port, such as www.microsoft.com:443"};
inline constexpr TextForm kServerNameForm{&is_host_name,
                                          "Value error, a server name must be a host name, such as www.microsoft.com"};

struct NodeDeployRequest {
  // Listed with req, like the two ids after it; the 0 is just a defined starting value until the
  // request is read.
  std::int64_t customer_id = 0;
  std::int64_t server_id = 0;
  std::int64_t socks5_id = 0;
  // Optional, as a node can do without a domain; NodeResponse gives domain_id and domain_name as
  // optionals to match.
  std::optional<std::int64_t> domain_id;
  std::optional<std::string> name;
  NodeProtocol protocol = NodeProtocol::VLESS_REALITY;
  std::int64_t listen_port = 443;
  // Absent: DEFAULT_REALITY_HOST with ":443", and a list holding it.
  std::optional<std::string> reality_dest;
  std::optional<std::vector<std::string>> reality_server_names;
  static constexpr auto fields() {
    using R = NodeDeployRequest;
    // The checks add entries to Errors rather than throwing at once, so a listen_port of 0 and a
    // malformed reality_dest can be reported together.
    return std::tuple{req("customer_id", &R::customer_id),
                      req("server_id", &R::server_id),
                      req("socks5_id", &R::socks5_id),
                      opt("domain_id", &R::domain_id),
                      opt("name", &R::name),
                      opt("protocol", &R::protocol),
                      opt("listen_port", &R::listen_port).ge(1).le(65535),
                      opt("reality_dest", &R::reality_dest).form(kRealityTargetForm),
                      opt("reality_server_names", &R::reality_server_names).form(kServerNameForm)};
  }
};

struct NodeListQuery {
  // The paging members are the record's own. If they were inherited from PageQuery, &R::page would
  // be a pointer to a member of PageQuery, not of NodeListQuery.
  std::int64_t page = 1;
  std::int64_t page_size = 20;
  std::optional<std::string> keyword;
  std::optional<std::int64_t> customer_id;
  std::optional<std::int64_t> server_id;
  // Text rather than NodeStatus, so an unknown word passes parsing and is left to the code that
  // runs the query.
  std::optional<std::string> status;
  std::int64_t offset() const { return (page - 1) * page_size; }
  static constexpr auto fields() {
    using R = NodeListQuery;
    return std::tuple{opt("page", &R::page).ge(1),       opt("page_size", &R::page_size).ge(1).le(100),
                      opt("keyword", &R::keyword),       opt("customer_id", &R::customer_id),
                      opt("server_id", &R::server_id),   opt("status", &R::status)};
  }
};

struct NodeResponse {
  std::int64_t id = 0;
  std::int64_t customer_id = 0;
  std::string customer_name;
  std::int64_t server_id = 0;
  std::string server_name;
  std::string server_ip;
  std::int64_t socks5_id = 0;
  std::string socks5_info;
  std::optional<std::int64_t> domain_id;
  std::optional<std::string> domain_name;
  std::string name;
  NodeProtocol protocol = NodeProtocol::VLESS_REALITY;
  std::int64_t listen_port = 0;
  std::string uuid;
  std::optional<std::string> reality_dest;
  std::optional<std::string> reality_public_key;
  std::optional<std::string> reality_short_id;
  std::optional<std::string> share_link;
  std::optional<std::string> subscribe_token;
  // Starts as UNKNOWN, while SubscribeInfoNode starts as RUNNING, so code that fills either record
  // has to set the status itself to get the same result in both.
  NodeStatus status = NodeStatus::UNKNOWN;
  // Empty says that there is no measurement, which a 0 could not tell apart from a very fast
  // answer.
  std::optional<std::int64_t> latency;
  std::optional<DateTime> last_check;
  std::int64_t traffic_up = 0;
  std::int64_t traffic_down = 0;
  std::int64_t traffic_total = 0;
  // An empty limit and a limit of 0 are different values, so test for presence before comparing it
  // with the traffic numbers.
  std::optional<std::int64_t> traffic_limit;
  std::optional<DateTime> last_traffic_sync;
  std::optional<DateTime> expire_at;
  // Filled in by whoever builds the record: nothing here compares expire_at with the clock, so the
  // flag is as fresh as the moment it was set. The same goes for is_traffic_exceeded.
  bool is_expired = false;
  bool is_traffic_exceeded = false;
  DateTime created_at;
  static constexpr auto fields() {
    using R = NodeResponse;
    // A member missing from this list still compiles, so a new member needs an entry here as well
    // as its declaration.
    return std::tuple{req("id", &R::id),
                      req("customer_id", &R::customer_id),
                      req("customer_name", &R::customer_name),
                      req("server_id", &R::server_id),
                      req("server_name", &R::server_name),
                      req("server_ip", &R::server_ip),
                      req("socks5_id", &R::socks5_id),
                      req("socks5_info", &R::socks5_info),
                      req("domain_id", &R::domain_id),
                      req("domain_name", &R::domain_name),
                      req("name", &R::name),
                      req("protocol", &R::protocol),
                      req("listen_port", &R::listen_port),
                      req("uuid", &R::uuid),
                      req("reality_dest", &R::reality_dest),
                      req("reality_public_key", &R::reality_public_key),
                      req("reality_short_id", &R::reality_short_id),
                      req("share_link", &R::share_link),
                      req("subscribe_token", &R::subscribe_token),
                      req("status", &R::status),
                      req("latency", &R::latency),
                      req("last_check", &R::last_check),
                      req("traffic_up", &R::traffic_up),
                      req("traffic_down", &R::traffic_down),
                      req("traffic_total", &R::traffic_total),
                      req("traffic_limit", &R::traffic_limit),
                      req("last_traffic_sync", &R::last_traffic_sync),
                      req("expire_at", &R::expire_at),
                      req("is_expired", &R::is_expired),
                      req("is_traffic_exceeded", &R::is_traffic_exceeded),
                      req("created_at", &R::created_at)};
  }
};

struct NodeShareInfo {
  // A bare string, unlike share_link in NodeResponse, so a node without a link has no null form in
  // this record.
  std::string share_link;
  std::string qrcode_base64;
  std::string config_json;
  static constexpr auto fields() {
    using R = NodeShareInfo;
    return std::tuple{req("share_link", &R::share_link), req("qrcode_base64", &R::qrcode_base64),
                      req("config_json", &R::config_json)};
  }
};

// Null or absent leaves the stored value as it is.
struct NodeSettingsRequest {
  // Plain optionals are enough because null and absent mean the same here, where the customer and
  // domain updates use Patch. It follows that a stored limit or date cannot be cleared with a null
  // in this request.
  std::optional<std::int64_t> traffic_limit;
  std::optional<DateTime> expire_at;
  static constexpr auto fields() {
    using R = NodeSettingsRequest;
    return std::tuple{opt("traffic_limit", &R::traffic_limit), opt("expire_at", &R::expire_at)};
  }
};

struct NodeTrafficInfo {
  std::int64_t traffic_up = 0;
  std::int64_t traffic_down = 0;
  std::int64_t traffic_total = 0;
  std::optional<std::int64_t> traffic_limit;
  // With traffic_limit empty there is no share to work out. The member is not optional, so such a
  // node still carries a number, 0 unless the filler sets another.
  double traffic_used_percent = 0;
  std::optional<DateTime> expire_at;
  // Optional like expire_at: without an expiry date there are no days to count.
  std::optional<std::int64_t> days_remaining;
  bool is_expired = false;
  bool is_traffic_exceeded = false;
  // Keyed last_sync here but last_traffic_sync in NodeResponse; clients read these key texts, so
  // keep each as it is.
  std::optional<DateTime> last_sync;
  static constexpr auto fields() {
    using R = NodeTrafficInfo;
    return std::tuple{req("traffic_up", &R::traffic_up),
                      req("traffic_down", &R::traffic_down),
                      req("traffic_total", &R::traffic_total),
                      req("traffic_limit", &R::traffic_limit),
                      req("traffic_used_percent", &R::traffic_used_percent),
                      req("expire_at", &R::expire_at),
                      req("days_remaining", &R::days_remaining),
                      req("is_expired", &R::is_expired),
                      req("is_traffic_exceeded", &R::is_traffic_exceeded),
                      req("last_sync", &R::last_sync)};
  }
};

struct FleetFailureOut {
  std::int64_t id = 0;
  std::string name;
  std::string error;
  static constexpr auto fields() {
    using R = FleetFailureOut;
    return std::tuple{req("id", &R::id), req("name", &R::name), req("error", &R::error)};
  }
};

struct FleetReportOut {
  std::string message;
  std::int64_t success = 0;
  std::int64_t failed = 0;
  // The failed count is a separate member, so it has to be set in step with the size of this list.
  std::vector<FleetFailureOut> failed_nodes;
  static constexpr auto fields() {
    using R = FleetReportOut;
    return std::tuple{req("message", &R::message), req("success", &R::success), req("failed", &R::failed),
                      req("failed_nodes", &R::failed_nodes)};
  }
};

}  // namespace velmora::schema
