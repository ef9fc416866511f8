/*
 * Tests a stored SOCKS5 proxy, or looks up its exit address, and records the outcome. Both
 * coroutines unseal the password into a target first, run the blocking call on the pool, and then
 * change only their own fields of the current row, since the caller's copy may be out of date by
 * then.
 */
#include "operations/proxy_checks.hpp"

#include "security/secrets.hpp"
#include "storage/repository.hpp"

namespace velmora::operations {

ProxyTarget proxy_target_for(const Settings& settings, const Socks5Proxy& p) {
  std::optional<ClearSecret> password;
  if (p.password && !p.password->empty()) password = security::unseal(settings.ENCRYPTION_KEY, *p.password);
  return ProxyTarget{p.ip, static_cast<int>(p.port), p.username, password};
}

awaitable<TestResult> test_proxy(Database& db, BlockingPool& remote_io, const Settings& settings,
                                 const Socks5Proxy& proxy) {
  // The lambda holds its own target, so the pool thread does not read the caller's proxy.
  auto probe = [service = Socks5Service(settings), target = proxy_target_for(settings, proxy)] {
    return service.test_connection(target);
  };
  TestResult result = co_await offload(remote_io, probe);
  db::update_current<Socks5Proxy>(db, proxy.id, [&](Socks5Proxy& p) {
    p.status = result.success ? Socks5Status::AVAILABLE : Socks5Status::UNAVAILABLE;
    p.latency = result.latency;
    if (result.region) p.region = result.region;
    p.last_check = DateTime::now();
  });
  co_return result;
}

awaitable<IPCheckResult> check_proxy_ip(Database& db, BlockingPool& remote_io, const Settings& settings,
                                        const Socks5Proxy& proxy) {
  auto check = [service = Socks5Service(settings), target = proxy_target_for(settings, proxy)] {
    return service.check_ip_quality(target);
  };
  IPCheckResult result = co_await offload(remote_io, check);
  // Both parts are required: "Japan" and "Tokyo" store "Japan Tokyo", while a country without a
  // city leaves the row untouched.
  if (!result.country.empty() && !result.city.empty())
    db::update_current<Socks5Proxy>(db, proxy.id,
                                    [&](Socks5Proxy& p) { p.region = result.country + " " + result.city; });
  co_return result;
}

}  // namespace velmora::operations
