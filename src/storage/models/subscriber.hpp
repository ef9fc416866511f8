#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/datetime.hpp"
#include "storage/column.hpp"
#include "domain/enums.hpp"

namespace velmora {

// One end user of a node. Unlike the other tables most columns may be null.
struct Subscriber {
  std::int64_t id = 0;
  std::int64_t node_id = 0;
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> remark;
  std::string uuid;
  std::string subscribe_token;
  std::optional<std::int64_t> traffic_up = 0;
  std::optional<std::int64_t> traffic_down = 0;
  std::optional<std::int64_t> traffic_total = 0;
  std::optional<std::int64_t> traffic_limit;
  std::optional<DateTime> last_traffic_sync;
  std::optional<DateTime> expire_at;
  std::optional<SubscriberStatus> status = SubscriberStatus::ACTIVE;
  std::optional<bool> is_enabled = true;
  std::optional<DateTime> created_at;
  std::optional<DateTime> updated_at;
};

template <> struct Table<Subscriber> {
  static constexpr const char* name = "subscribers";
  static constexpr auto columns() {
    using R = Subscriber;
    return std::tuple{col("id", &R::id), col("node_id", &R::node_id), col("name", &R::name),
                      col("email", &R::email), col("remark", &R::remark), col("uuid", &R::uuid),
                      col("subscribe_token", &R::subscribe_token), col("traffic_up", &R::traffic_up),
                      col("traffic_down", &R::traffic_down), col("traffic_total", &R::traffic_total),
                      col("traffic_limit", &R::traffic_limit),
                      col("last_traffic_sync", &R::last_traffic_sync), col("expire_at", &R::expire_at),
                      col("status", &R::status), col("is_enabled", &R::is_enabled),
                      col("created_at", &R::created_at), col("updated_at", &R::updated_at)};
  }
};

// True when the subscriber's expiry time has been reached.
inline bool is_expired(const Subscriber& s, const DateTime& now) {
  return s.expire_at && now >= *s.expire_at;
}

// True when a limit is set (0 means none) and the total has reached it.
inline bool is_traffic_exceeded(const Subscriber& s) {
  if (!s.traffic_limit || *s.traffic_limit == 0) return false;
  return s.traffic_total.value_or(0) >= *s.traffic_limit;
}

// The client's name in the node's Xray configuration and statistics.
inline std::string xray_email(const Subscriber& s) {
  return "sub_" + std::to_string(s.id) + "@node_" + std::to_string(s.node_id);
}

}  // namespace velmora
