#pragma once
// What a reachability test and an IP quality check find out. The proxies
// and relay-server code fill them; the API answers them as they are.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora {

struct TestResult {
  bool success = false;
  std::string message;
  std::optional<std::int64_t> latency;
  std::optional<std::string> region;
  std::optional<nlohmann::json> extra;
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
};

}  // namespace velmora
