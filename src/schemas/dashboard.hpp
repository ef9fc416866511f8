/*
 * Describes the single answer behind a dashboard: counters, customers with an expiry date, alerts
 * and the state of usage reading. DashboardResponse nests the other records by value, so they must
 * be complete before it. The field lists carry no bounds, since they describe values given out.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "schemas/record.hpp"

namespace velmora::schema {

struct DashboardStats {
  // The zero initializers matter: without them a default-constructed record would hold
  // indeterminate numbers.
  std::int64_t customer_count = 0;
  std::int64_t server_count = 0;
  std::int64_t server_online_count = 0;
  std::int64_t socks5_count = 0;
  std::int64_t socks5_available_count = 0;
  std::int64_t node_count = 0;
  std::int64_t node_running_count = 0;
  static constexpr auto fields() {
    using R = DashboardStats;
    return std::tuple{req("customer_count", &R::customer_count), req("server_count", &R::server_count),
                      req("server_online_count", &R::server_online_count), req("socks5_count", &R::socks5_count),
                      req("socks5_available_count", &R::socks5_available_count), req("node_count", &R::node_count),
                      req("node_running_count", &R::node_running_count)};
  }
};

struct ExpiringCustomer {
  std::int64_t id = 0;
  std::string name;
  // Not optional, unlike expire_at in CustomerResponse: a customer without an expiry date has no
  // place in this list.
  DateTime expire_at;
  std::int64_t days_left = 0;
  static constexpr auto fields() {
    using R = ExpiringCustomer;
    return std::tuple{req("id", &R::id), req("name", &R::name), req("expire_at", &R::expire_at),
                      req("days_left", &R::days_left)};
  }
};

struct AlertItem {
  // Plain text, not an enum, so a new value needs no change to this record.
  std::string type;
  std::string title;
  std::string detail;
  std::int64_t target_id = 0;
  static constexpr auto fields() {
    using R = AlertItem;
    return std::tuple{req("type", &R::type), req("title", &R::title), req("detail", &R::detail),
                      req("target_id", &R::target_id)};
  }
};

// How usage is read: every `interval_seconds` by the panel itself (0: only
// when asked), and the newest read of any node.
struct TrafficSyncInfo {
  std::int64_t interval_seconds = 0;
  // Optional because there may be no read yet, which a bare DateTime could not express.
  std::optional<DateTime> last_read;
  static constexpr auto fields() {
    using R = TrafficSyncInfo;
    return std::tuple{req("interval_seconds", &R::interval_seconds), req("last_read", &R::last_read)};
  }
};

struct DashboardResponse {
  DashboardStats stats;
  std::vector<ExpiringCustomer> expiring_customers;
  std::vector<AlertItem> alerts;
  TrafficSyncInfo traffic_sync;
  static constexpr auto fields() {
    using R = DashboardResponse;
    return std::tuple{req("stats", &R::stats), req("expiring_customers", &R::expiring_customers),
                      req("alerts", &R::alerts), req("traffic_sync", &R::traffic_sync)};
  }
};

}  // namespace velmora::schema
