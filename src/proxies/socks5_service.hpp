#pragma once
// SOCKS5 exit proxies: the connectivity test and the IP quality evaluation.
// Blocking calls: run them on a worker pool (see offload in http/asio.hpp),
// never on the event loop.
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "proxies/ip_quality.hpp"
#include "security/secret.hpp"
#include "domain/check_results.hpp"

namespace velmora {

struct ProxyTarget {
  std::string host;
  int port = 0;
  std::optional<std::string> username;
  std::optional<ClearSecret> password;
};

class Socks5Service {
 public:
  // Copies SOCKS5_TEST_HOSTS, IP_INFO_HOST_A/B/C and IP_INFO_CA_FILE.
  explicit Socks5Service(const Settings& settings);

  // Blocking; safe to call from many pool threads at once. `timeout` bounds
  // each socket operation. Never throws for network faults.
  TestResult test_connection(const ProxyTarget& p, int timeout = 15) const;

  // The three information services through the proxy, each within
  // `timeout` seconds, merged and scored. Never throws.
  IPCheckResult check_ip_quality(const ProxyTarget& p, int timeout = 20) const;

  // "country city" for `ip` from service A, asked directly within 5 s.
  std::optional<std::string> get_ip_region(const std::string& ip) const;

 private:
  std::vector<std::string> test_hosts_;
  ip_quality::ServiceConfig services_;
};

}  // namespace velmora
