#pragma once
// Tests of a SOCKS5 exit proxy: the proxy as loaded, the test on the
// remote-I/O pool, the outcome written onto the row as it is now.
#include "config/settings.hpp"
#include "core/async.hpp"
#include "core/blocking_pool.hpp"
#include "domain/check_results.hpp"
#include "proxies/socks5_service.hpp"
#include "storage/database.hpp"
#include "storage/models/socks5.hpp"

namespace velmora::operations {

// The stored proxy as a target, its password decrypted.
ProxyTarget proxy_target_for(const Settings& settings, const Socks5Proxy& proxy);

// Reachability and latency; the proxy becomes available or unavailable. The
// test learns no region, so the region an IP check found is kept.
awaitable<TestResult> test_proxy(Database& db, BlockingPool& remote_io, const Settings& settings,
                                 const Socks5Proxy& proxy);

// The exit address's quality; a found country and city become the region.
awaitable<IPCheckResult> check_proxy_ip(Database& db, BlockingPool& remote_io, const Settings& settings,
                                        const Socks5Proxy& proxy);

}  // namespace velmora::operations
