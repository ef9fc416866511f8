/*
 * Holds the records that are not tied to one resource: a plain message, the paging numbers and the
 * field lists of two check results. A record's fields() ties each key to a member pointer and its
 * bounds; the two result types come from outside this namespace and get the same kind of list
 * through a RecordFields specialization.
 */
#pragma once
// Answer records shared by several routers.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "domain/check_results.hpp"
#include "schemas/record.hpp"

namespace velmora::schema {

struct MessageResponse {
  std::string message;
  static constexpr auto fields() { return std::tuple{req("message", &MessageResponse::message)}; }
};

using velmora::IPCheckResult;
using velmora::TestResult;

// Paging of list routes: page >= 1, page_size 1..100.
struct PageQuery {
  std::int64_t page = 1;
  std::int64_t page_size = 20;
  // Rows to skip before the page: page 3 with page_size 20 gives 40, page 1 gives 0.
  std::int64_t offset() const { return (page - 1) * page_size; }
  static constexpr auto fields() {
    return std::tuple{opt("page", &PageQuery::page).ge(1), opt("page_size", &PageQuery::page_size).ge(1).le(100)};
  }
};

template <>
struct RecordFields<TestResult> {
  // The members are named by pointer, so renaming one in TestResult needs an edit here, while the
  // key text can stay as clients know it.
  static constexpr auto get() {
    using R = TestResult;
    return std::tuple{req("success", &R::success), req("message", &R::message), opt("latency", &R::latency),
                      opt("region", &R::region), opt("extra", &R::extra)};
  }
};

template <>
struct RecordFields<IPCheckResult> {
  static constexpr auto get() {
    using R = IPCheckResult;
    return std::tuple{req("ip", &R::ip), opt("country", &R::country), opt("country_code", &R::country_code),
                      opt("region", &R::region), opt("city", &R::city), opt("isp", &R::isp), opt("org", &R::org),
                      opt("as_name", &R::as_name), opt("ip_type", &R::ip_type), opt("is_proxy", &R::is_proxy),
                      opt("is_vpn", &R::is_vpn), opt("is_datacenter", &R::is_datacenter),
                      opt("is_residential", &R::is_residential), opt("tiktok_score", &R::tiktok_score),
                      opt("tiktok_risk", &R::tiktok_risk), opt("risk_reasons", &R::risk_reasons)};
  }
};

}  // namespace velmora::schema
