/*
 * Covers creating subscribers singly or in batches, changing them, listing them and answering with
 * their state and links. The request shapes differ in how they treat null: SubscriberUpdate can
 * tell a null from an absent field, while the others see both as an empty optional. The answer
 * shapes compute nothing, so totals, flags and links must be filled in before to_json() is called.
 */
#pragma once
// Records of the subscribers routes.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "schemas/record.hpp"

namespace velmora::schema {

struct SubscriberCreate {
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> remark;
  std::optional<std::int64_t> traffic_limit;
  std::optional<DateTime> expire_at;
  // The 0 never stands for a missing node: the field is required, so leaving it out is an error.
  std::int64_t node_id = 0;
  static constexpr auto fields() {
    using R = SubscriberCreate;
    // ge(0) lets a traffic_limit of 0 through and refuses -1; null skips the rule. email is
    // limited in length only, its form is not checked.
    return std::tuple{req("name", &R::name).min_length(1).max_length(100), opt("email", &R::email).max_length(255),
                      opt("remark", &R::remark),           opt("traffic_limit", &R::traffic_limit).ge(0),
                      opt("expire_at", &R::expire_at),     req("node_id", &R::node_id)};
  }
};

struct SubscriberUpdate {
  // Each field is read in two steps: set tells whether the request named it, then the optional
  // tells a value from null. Code that applies the update must handle a null name or is_enabled,
  // since neither is refused here.
  Patch<std::optional<std::string>> name;
  Patch<std::optional<std::string>> email;
  Patch<std::optional<std::string>> remark;
  Patch<std::optional<std::int64_t>> traffic_limit;
  Patch<std::optional<DateTime>> expire_at;
  Patch<std::optional<bool>> is_enabled;
  static constexpr auto fields() {
    using R = SubscriberUpdate;
    return std::tuple{opt("name", &R::name).min_length(1).max_length(100), opt("email", &R::email).max_length(255),
                      opt("remark", &R::remark),           opt("traffic_limit", &R::traffic_limit).ge(0),
                      opt("expire_at", &R::expire_at),     opt("is_enabled", &R::is_enabled)};
  }
};

// Null or absent leaves the stored value as it is; a limit of 0 removes it.
struct SubscriberSettingsRequest {
  // Plain optionals, not Patch: {"expire_at": null} and {} give the same record. Switching to
  // Patch would make null distinct and so change what callers can ask for.
  std::optional<std::int64_t> traffic_limit;
  std::optional<DateTime> expire_at;
  static constexpr auto fields() {
    using R = SubscriberSettingsRequest;
    return std::tuple{opt("traffic_limit", &R::traffic_limit).ge(0), opt("expire_at", &R::expire_at)};
  }
};

struct SubscriberBatchCreate {
  std::int64_t node_id = 0;
  // Required and limited to 1 to 100, so the initial 0 never passes as a valid count.
  std::int64_t count = 0;
  std::string name_prefix = "用户";
  // One limit and one expiry for the whole batch; the record has no place for values per
  // subscriber.
  std::optional<std::int64_t> traffic_limit;
  std::optional<DateTime> expire_at;
  static constexpr auto fields() {
    using R = SubscriberBatchCreate;
    return std::tuple{req("node_id", &R::node_id),          req("count", &R::count).ge(1).le(100),
                      opt("name_prefix", &R::name_prefix),  opt("traffic_limit", &R::traffic_limit).ge(0),
                      opt("expire_at", &R::expire_at)};
  }
};

struct SubscriberListQuery {
  std::int64_t page = 1;
  std::int64_t page_size = 20;
  std::optional<std::int64_t> node_id;
  std::optional<std::string> keyword;
  std::optional<std::string> status;
  // Page 4 with a page_size of 25 gives 75. Rely on it only after errors have been raised, since a
  // refused page of 0 is still stored and would give a negative offset.
  std::int64_t offset() const { return (page - 1) * page_size; }
  static constexpr auto fields() {
    using R = SubscriberListQuery;
    return std::tuple{opt("page", &R::page).ge(1),  opt("page_size", &R::page_size).ge(1).le(100),
                      opt("node_id", &R::node_id),  opt("keyword", &R::keyword),
                      opt("status", &R::status)};
  }
};

// Has no node_id, so one in the input is ignored. The default page is 50 rows here, not 20, so
// page 2 starts at offset 50.
struct NodeSubscriberListQuery {
  std::int64_t page = 1;
  std::int64_t page_size = 50;
  std::int64_t offset() const { return (page - 1) * page_size; }
  static constexpr auto fields() {
    using R = NodeSubscriberListQuery;
    return std::tuple{opt("page", &R::page).ge(1), opt("page_size", &R::page_size).ge(1).le(100)};
  }
};

struct SubscriberResponse {
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> remark;
  std::optional<std::int64_t> traffic_limit;
  std::optional<DateTime> expire_at;
  std::int64_t id = 0;
  std::int64_t node_id = 0;
  std::string uuid;
  std::string subscribe_token;
  std::int64_t traffic_up = 0;
  std::int64_t traffic_down = 0;
  // Not summed here from traffic_up and traffic_down; set all three so that they agree.
  std::int64_t traffic_total = 0;
  std::optional<DateTime> last_traffic_sync;
  SubscriberStatus status = SubscriberStatus::ACTIVE;
  // This flag, the two below and status are independent members with optimistic initial values.
  // One left unset is written as enabled, not expired and not exceeded, whatever the limit and
  // expiry say.
  bool is_enabled = true;
  bool is_expired = false;
  bool is_traffic_exceeded = false;
  std::optional<std::string> node_name;
  std::optional<std::string> server_ip;
  std::optional<std::int64_t> listen_port;
  std::string share_link;
  std::string subscribe_url;
  std::optional<DateTime> created_at;
  std::optional<DateTime> updated_at;
  static constexpr auto fields() {
    using R = SubscriberResponse;
    // This order is the order of keys in the answer; moving an entry changes the output, moving a
    // member does not.
    return std::tuple{req("name", &R::name),
                      req("email", &R::email),
                      req("remark", &R::remark),
                      req("traffic_limit", &R::traffic_limit),
                      req("expire_at", &R::expire_at),
                      req("id", &R::id),
                      req("node_id", &R::node_id),
                      req("uuid", &R::uuid),
                      req("subscribe_token", &R::subscribe_token),
                      req("traffic_up", &R::traffic_up),
                      req("traffic_down", &R::traffic_down),
                      req("traffic_total", &R::traffic_total),
                      req("last_traffic_sync", &R::last_traffic_sync),
                      req("status", &R::status),
                      req("is_enabled", &R::is_enabled),
                      req("is_expired", &R::is_expired),
                      req("is_traffic_exceeded", &R::is_traffic_exceeded),
                      req("node_name", &R::node_name),
                      req("server_ip", &R::server_ip),
                      req("listen_port", &R::listen_port),
                      req("share_link", &R::share_link),
                      req("subscribe_url", &R::subscribe_url),
                      req("created_at", &R::created_at),
                      req("updated_at", &R::updated_at)};
  }
};

// The members are plain strings, so one left unfilled is written as "" and not as null.
struct SubscriberShareInfo {
  std::string name;
  std::string share_link;
  std::string subscribe_url;
  std::string qrcode_base64;
  static constexpr auto fields() {
    using R = SubscriberShareInfo;
    return std::tuple{req("name", &R::name), req("share_link", &R::share_link),
                      req("subscribe_url", &R::subscribe_url), req("qrcode_base64", &R::qrcode_base64)};
  }
};

}  // namespace velmora::schema
