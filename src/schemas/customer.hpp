/*
 * Describes customer data going in and out. The two body records and the list query carry length
 * and range rules in fields(), while the answer records list bare keys without rules.
 * SubscribeInfo holds a vector of SubscribeInfoNode, so the node record is declared ahead of it.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "schemas/record.hpp"

namespace velmora::schema {

struct CustomerCreate {
  std::string name;
  std::optional<std::string> contact;
  CustomerType customer_type = CustomerType::LIVE;
  std::optional<DateTime> expire_at;
  std::optional<std::string> remark;
  static constexpr auto fields() {
    using R = CustomerCreate;
    // Both limits are inclusive: a name of 100 characters passes, one of 101 is refused, and an
    // empty one fails min_length.
    return std::tuple{req("name", &R::name).min_length(1).max_length(100), opt("contact", &R::contact).max_length(100),
                      opt("customer_type", &R::customer_type), opt("expire_at", &R::expire_at),
                      opt("remark", &R::remark)};
  }
};

struct CustomerUpdate {
  // The optional inside Patch gives null a form of its own, which a bare value could not hold.
  // Turning a member into a plain optional would merge the two layers into one.
  Patch<std::optional<std::string>> name;
  Patch<std::optional<std::string>> contact;
  Patch<std::optional<CustomerType>> customer_type;
  Patch<std::optional<DateTime>> expire_at;
  Patch<std::optional<std::string>> remark;
  static constexpr auto fields() {
    using R = CustomerUpdate;
    return std::tuple{opt("name", &R::name).min_length(1).max_length(100), opt("contact", &R::contact).max_length(100),
                      opt("customer_type", &R::customer_type), opt("expire_at", &R::expire_at),
                      opt("remark", &R::remark)};
  }
};

struct CustomerListQuery {
  // The paging members and their bounds repeat PageQuery, as the domain and node list queries do,
  // so a new page limit has to be set in each of the four records.
  std::int64_t page = 1;
  std::int64_t page_size = 20;
  std::optional<std::string> keyword;
  // Held as text, not as CustomerType, so an unknown word raises no enum error here; the code that
  // reads the query decides what to do with it.
  std::optional<std::string> customer_type;
  std::int64_t offset() const { return (page - 1) * page_size; }
  static constexpr auto fields() {
    using R = CustomerListQuery;
    return std::tuple{opt("page", &R::page).ge(1), opt("page_size", &R::page_size).ge(1).le(100),
                      opt("keyword", &R::keyword), opt("customer_type", &R::customer_type)};
  }
};

struct CustomerResponse {
  std::string name;
  std::optional<std::string> contact;
  CustomerType customer_type = CustomerType::LIVE;
  std::optional<DateTime> expire_at;
  std::optional<std::string> remark;
  std::int64_t id = 0;
  DateTime created_at;
  DateTime updated_at;
  std::int64_t node_count = 0;
  std::optional<std::string> subscribe_token;
  std::optional<std::string> subscribe_url;
  static constexpr auto fields() {
    using R = CustomerResponse;
    // The optionals are listed with req here, unlike in the request records, so contact or
    // expire_at is marked the same way as name.
    return std::tuple{req("name", &R::name), req("contact", &R::contact), req("customer_type", &R::customer_type),
                      req("expire_at", &R::expire_at), req("remark", &R::remark), req("id", &R::id),
                      req("created_at", &R::created_at), req("updated_at", &R::updated_at),
                      req("node_count", &R::node_count), req("subscribe_token", &R::subscribe_token),
                      req("subscribe_url", &R::subscribe_url)};
  }
};

struct SubscribeInfoNode {
  std::int64_t id = 0;
  std::string name;
  NodeStatus status = NodeStatus::RUNNING;
  std::int64_t traffic_up = 0;
  std::int64_t traffic_down = 0;
  static constexpr auto fields() {
    using R = SubscribeInfoNode;
    return std::tuple{req("id", &R::id), req("name", &R::name), req("status", &R::status),
                      req("traffic_up", &R::traffic_up), req("traffic_down", &R::traffic_down)};
  }
};

struct SubscribeInfo {
  std::string customer_name;
  std::string subscribe_token;
  std::string subscribe_url;
  // Kept apart from nodes.size(): nothing in the record ties the two, so whoever fills it sets the
  // count and the totals in step with the list.
  std::int64_t node_count = 0;
  std::int64_t total_traffic_up = 0;
  std::int64_t total_traffic_down = 0;
  std::vector<SubscribeInfoNode> nodes;
  static constexpr auto fields() {
    using R = SubscribeInfo;
    return std::tuple{req("customer_name", &R::customer_name), req("subscribe_token", &R::subscribe_token),
                      req("subscribe_url", &R::subscribe_url), req("node_count", &R::node_count),
                      req("total_traffic_up", &R::total_traffic_up), req("total_traffic_down", &R::total_traffic_down),
                      req("nodes", &R::nodes)};
  }
};

}  // namespace velmora::schema
