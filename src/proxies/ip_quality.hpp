#pragma once
// The transport of the IP quality evaluation: the three information services
// asked at once through a SOCKS5 proxy (libcurl multi, remote name
// resolution), and the direct region look-up at service A.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "proxies/ip_scoring.hpp"

namespace velmora::ip_quality {

// Bodies past this size are dropped: real answers are a few hundred bytes.
inline constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;

struct ServiceConfig {
  std::string host_a, host_b, host_c;  // each "name" or "name:port"
  std::string ca_file;                 // trusted CAs for B and C; empty: the system store
};

struct Proxy {
  std::string host;
  int port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

std::string service_a_url(const std::string& host);
std::string service_b_url(const std::string& host);
std::string service_c_url(const std::string& host);
std::string region_url(const std::string& host, const std::string& ip);

// Asks A, B and C concurrently through `proxy`; each request has a total
// time-out of `timeout_seconds`. Failures only leave an answer out.
ip_scoring::ServiceAnswers query_services(const ServiceConfig& config, const Proxy& proxy, int timeout_seconds);

// GET of the region URL at service A, direct, 5 s in total: "country city"
// trimmed, or nothing on any failure.
std::optional<std::string> lookup_region(const ServiceConfig& config, const std::string& ip);

// The region of service A's answer to the region URL: "country city"
// trimmed (a field that is missing or not text counts as empty), or nothing
// when the answer does not count (ip_scoring::accept_answer).
std::optional<std::string> region_of_answer(long http_status, std::string_view body);

}  // namespace velmora::ip_quality
