/*
 * Describes domain data taken in and given back: a create body, a partial update, a list query and
 * the answer. The input records set length and range rules in fields(), while the answer lists its
 * keys without rules.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "schemas/record.hpp"

namespace velmora::schema {

struct DomainCreate {
  std::string domain;
  std::optional<std::string> remark;
  std::optional<std::int64_t> customer_id;
  static constexpr auto fields() {
    using R = DomainCreate;
    // Both ends are included: 255 characters pass, 256 add a string_too_long error.
    return std::tuple{req("domain", &R::domain).min_length(1).max_length(255), opt("remark", &R::remark),
                      opt("customer_id", &R::customer_id)};
  }
};

// The customer of a domain is fixed at creation: a customer_id sent here is ignored.
struct DomainUpdate {
  Patch<std::optional<std::string>> domain;
  Patch<std::optional<std::string>> remark;
  static constexpr auto fields() {
    using R = DomainUpdate;
    // The length rules repeat those of DomainCreate, so a change has to be made in both lists, or
    // an update could store what a create refuses.
    return std::tuple{opt("domain", &R::domain).min_length(1).max_length(255), opt("remark", &R::remark)};
  }
};

struct DomainListQuery {
  std::int64_t page = 1;
  std::int64_t page_size = 20;
  std::optional<std::string> keyword;
  std::optional<std::int64_t> customer_id;
  std::int64_t offset() const { return (page - 1) * page_size; }
  static constexpr auto fields() {
    using R = DomainListQuery;
    return std::tuple{opt("page", &R::page).ge(1), opt("page_size", &R::page_size).ge(1).le(100),
                      opt("keyword", &R::keyword), opt("customer_id", &R::customer_id)};
  }
};

struct DomainResponse {
  std::int64_t id = 0;
  // Can be empty because DomainCreate lets a domain be made without a customer; customer_name is
  // optional too, as there is then no name to give.
  std::optional<std::int64_t> customer_id;
  std::optional<std::string> customer_name;
  std::string domain;
  SSLStatus ssl_status = SSLStatus::NONE;
  std::optional<DateTime> ssl_expire_at;
  std::optional<std::string> remark;
  DateTime created_at;
  static constexpr auto fields() {
    using R = DomainResponse;
    return std::tuple{req("id", &R::id), req("customer_id", &R::customer_id), req("customer_name", &R::customer_name),
                      req("domain", &R::domain), req("ssl_status", &R::ssl_status),
                      req("ssl_expire_at", &R::ssl_expire_at), req("remark", &R::remark),
                      req("created_at", &R::created_at)};
  }
};

}  // namespace velmora::schema
