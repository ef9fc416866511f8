#pragma once
// Answer records shared by several routers.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "schemas/record.hpp"

namespace velmora::schema {

struct MessageResponse {
  std::string message;
  static constexpr auto fields() { return std::tuple{req("message", &MessageResponse::message)}; }
};

struct TestResult {
  bool success = false;
  std::string message;
  std::optional<std::int64_t> latency;
  std::optional<std::string> region;
  std::optional<Json> extra;
  static constexpr auto fields() {
    using R = TestResult;
    return std::tuple{req("success", &R::success), req("message", &R::message), opt("latency", &R::latency),
                      opt("region", &R::region), opt("extra", &R::extra)};
  }
};

struct IPCheckResult {
  std::string ip;
  std::string country;
  std::string country_code;
  std::string region;
  std::string city;
  std::string isp;
  std::string org;
  std::string as_name;
  std::string ip_type = "unknown";
  bool is_proxy = false;
  bool is_vpn = false;
  bool is_datacenter = false;
  bool is_residential = false;
  std::int64_t tiktok_score = 0;
  std::string tiktok_risk = "unknown";
  std::vector<std::string> risk_reasons;
  static constexpr auto fields() {
    using R = IPCheckResult;
    return std::tuple{req("ip", &R::ip), opt("country", &R::country), opt("country_code", &R::country_code),
                      opt("region", &R::region), opt("city", &R::city), opt("isp", &R::isp), opt("org", &R::org),
                      opt("as_name", &R::as_name), opt("ip_type", &R::ip_type), opt("is_proxy", &R::is_proxy),
                      opt("is_vpn", &R::is_vpn), opt("is_datacenter", &R::is_datacenter),
                      opt("is_residential", &R::is_residential), opt("tiktok_score", &R::tiktok_score),
                      opt("tiktok_risk", &R::tiktok_risk), opt("risk_reasons", &R::risk_reasons)};
  }
};

// Paging of list routes: page >= 1, page_size 1..100.
struct PageQuery {
  std::int64_t page = 1;
  std::int64_t page_size = 20;
  std::int64_t offset() const { return (page - 1) * page_size; }
  static constexpr auto fields() {
    return std::tuple{opt("page", &PageQuery::page).ge(1), opt("page_size", &PageQuery::page_size).ge(1).le(100)};
  }
};

}  // namespace velmora::schema
