/*
 * Holds one customer row in memory and pairs its fields with the columns of `customers`, which
 * lets generic calls such as db::select<Customer> and db::erase<Customer> work on it.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/datetime.hpp"
#include "storage/column.hpp"
#include "domain/enums.hpp"

namespace velmora {

struct Customer {
  // Ids from db::next_id start at 1, so the default 0 is never one of them.
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> contact;
  CustomerType customer_type = CustomerType::LIVE;
  std::optional<DateTime> expire_at;
  std::optional<std::string> remark;
  std::optional<std::string> subscribe_token;
  DateTime created_at;
  DateTime updated_at;
};

template <> struct Table<Customer> {
  static constexpr const char* name = "customers";
  static constexpr auto columns() {
    using R = Customer;
    // A field added to the struct stays unknown to the generic mapper until it is paired with its
    // column here.
    return std::tuple{col("id", &R::id), col("name", &R::name), col("contact", &R::contact),
                      col("customer_type", &R::customer_type), col("expire_at", &R::expire_at),
                      col("remark", &R::remark), col("subscribe_token", &R::subscribe_token),
                      col("created_at", &R::created_at), col("updated_at", &R::updated_at)};
  }
};

}  // namespace velmora
