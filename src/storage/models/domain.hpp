/*
 * Ties a row of the domains table to a plain struct, so the generic select, insert and update
 * templates can list, bind and read its columns without code of their own.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/datetime.hpp"
#include "storage/column.hpp"
#include "domain/enums.hpp"

namespace velmora {

struct Domain {
  std::int64_t id = 0;
  // Null when tied to no customer; the schema's foreign key also sets it to null when the customer
  // is deleted.
  std::optional<std::int64_t> customer_id;
  std::string domain;
  SSLStatus ssl_status = SSLStatus::NONE;
  std::optional<std::string> ssl_cert_path;
  std::optional<std::string> ssl_key_path;
  std::optional<DateTime> ssl_expire_at;
  std::optional<std::string> remark;
  DateTime created_at;
  DateTime updated_at;
};

template <> struct Table<Domain> {
  static constexpr const char* name = "domains";
  static constexpr auto columns() {
    using R = Domain;
    // id stays first: read_row passes row.id along when it reports a later unreadable field.
    return std::tuple{col("id", &R::id), col("customer_id", &R::customer_id),
                      col("domain", &R::domain), col("ssl_status", &R::ssl_status),
                      col("ssl_cert_path", &R::ssl_cert_path), col("ssl_key_path", &R::ssl_key_path),
                      col("ssl_expire_at", &R::ssl_expire_at), col("remark", &R::remark),
                      col("created_at", &R::created_at), col("updated_at", &R::updated_at)};
  }
};

}  // namespace velmora
