/*
 * Adapts a ProxyTarget to the two proxy checks and reveals its password only for the call. The
 * connectivity test is handed to socks5::probe(); the quality check queries the information
 * services through the proxy and passes their answers to ip_scoring::evaluate(). The settings are
 * copied at construction and the methods are const, so calls share no changing state here.
 */
#include "proxies/socks5_service.hpp"

#include "proxies/ip_scoring.hpp"
#include "proxies/socks5_probe.hpp"

namespace velmora {

Socks5Service::Socks5Service(const Settings& settings)
    : test_hosts_(settings.SOCKS5_TEST_HOSTS),
      services_{settings.IP_INFO_HOST_A, settings.IP_INFO_HOST_B, settings.IP_INFO_HOST_C,
                settings.IP_INFO_CA_FILE} {}

TestResult Socks5Service::test_connection(const ProxyTarget& p, int timeout) const {
  socks5::ProbeRequest request;
  request.host = p.host;
  request.port = p.port;
  request.username = p.username;
  if (p.password) request.password = p.password->reveal();
  request.timeout_seconds = timeout;
  request.test_hosts = test_hosts_;
  return socks5::probe(request);
}

IPCheckResult Socks5Service::check_ip_quality(const ProxyTarget& p, int timeout) const {
  try {
    ip_quality::Proxy proxy{p.host, p.port, p.username, std::nullopt};
    if (p.password) proxy.password = p.password->reveal();
    // evaluate() turns its own errors into a record, so the handlers below serve the steps before
    // it. They give the same kind of record, with high risk and one reason.
    return ip_scoring::evaluate(ip_quality::query_services(services_, proxy, timeout));
  } catch (const std::exception& e) {
    IPCheckResult r;
    r.tiktok_risk = "high";
    r.risk_reasons.push_back(std::string("检测失败: ") + e.what());
    return r;
  } catch (...) {
    IPCheckResult r;
    r.tiktok_risk = "high";
    r.risk_reasons.emplace_back("检测失败: 未知错误");
    return r;
  }
}

std::optional<std::string> Socks5Service::get_ip_region(const std::string& ip) const {
  return ip_quality::lookup_region(services_, ip);
}

}  // namespace velmora
