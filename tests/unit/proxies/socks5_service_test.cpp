// Socks5Service::test_connection against the real microsocks, with and
// without credentials, reaching a loopback "test destination" on port 80.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxies/socks5_service.hpp"
#include "support/socks5_double.hpp"

namespace velmora {
namespace {

// A loopback address on which port 80 refuses connections.
std::string refusing_address() {
  test::Port80Listener listener;
  return listener.address();  // closed when the listener goes
}

Settings settings_with_test_hosts(std::vector<std::string> hosts) {
  Settings s;
  s.SOCKS5_TEST_HOSTS = std::move(hosts);
  return s;
}

struct MicrosocksCase {
  const char* name;
  bool proxy_requires_auth;
  std::optional<std::string> user, pass;
  bool success;
  std::string message;
};

// Characters a URL-based client would mangle, and a multi-byte name.
const std::string kUser = "用户@x";
const std::string kPass = "p%41ss:/@ 密码";

TEST(Socks5ServiceMicrosocks, ConnectivityOutcomes) {
  test::Port80Listener destination;
  Socks5Service service(settings_with_test_hosts({destination.address(), "b.invalid", "c.invalid"}));
  test::Microsocks open_proxy;
  test::Microsocks auth_proxy(kUser, kPass);

  const std::vector<MicrosocksCase> cases = {
      {"open proxy, no credentials", false, std::nullopt, std::nullopt, true, "连接成功（认证通过）"},
      {"open proxy ignores offered credentials", false, "someone", "anything", true, "连接成功（认证通过）"},
      {"right credentials", true, kUser, kPass, true, "连接成功（认证通过）"},
      {"wrong password", true, kUser, "p%41ss:/@ 密", false, "认证失败：用户名或密码错误"},
      {"wrong user name", true, "用户@y", kPass, false, "认证失败：用户名或密码错误"},
      {"no credentials for an authenticating proxy", true, std::nullopt, std::nullopt, false,
       "代理拒绝连接：无可用认证方式"},
      {"user name with an empty password", true, kUser, "", false, "代理拒绝连接：无可用认证方式"},
  };
  for (const auto& c : cases) {
    ProxyTarget target{"127.0.0.1", c.proxy_requires_auth ? auth_proxy.port() : open_proxy.port(), c.user,
                       c.pass ? std::optional<ClearSecret>(*c.pass) : std::nullopt};
    auto result = service.test_connection(target, 5);
    EXPECT_EQ(result.success, c.success) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
    EXPECT_EQ(result.latency.has_value(), c.success) << c.name;
    EXPECT_EQ(result.message.find("p%41ss"), std::string::npos) << c.name;
  }
  // microsocks really connected onward; its connections may still be queued
  // for the listener's thread when the test returns.
  for (int i = 0; i < 250 && destination.accepted() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(destination.accepted(), 3);
}

TEST(Socks5ServiceMicrosocks, RefusedDestinationsLeaveAuthenticatedButLimited) {
  // microsocks answers a refused CONNECT and closes the connection; the
  // remaining destinations then fail on the closed connection.
  Socks5Service service(settings_with_test_hosts({refusing_address(), refusing_address(), refusing_address()}));
  test::Microsocks proxy(kUser, kPass);
  auto result = service.test_connection({"localhost", proxy.port(), kUser, ClearSecret(kPass)}, 5);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "认证成功（出口可能受限）");
  ASSERT_TRUE(result.latency);
  EXPECT_GE(*result.latency, 0);
}

TEST(Socks5ServiceMicrosocks, ClosedProxyPortIsRefused) {
  Socks5Service service(settings_with_test_hosts({"a.invalid"}));
  auto result = service.test_connection({"127.0.0.1", test::unused_loopback_port(), kUser, ClearSecret(kPass)}, 5);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "连接被拒绝：端口可能未开放");
  EXPECT_FALSE(result.latency);
}

TEST(Socks5ServiceMicrosocks, ManyTestsAtOnceFromPoolThreads) {
  test::Port80Listener destination;
  Socks5Service service(settings_with_test_hosts({destination.address()}));
  test::Microsocks proxy(kUser, kPass);
  std::vector<TestResult> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      // Every other thread uses a wrong password: answers must not mix.
      std::string pass = i % 2 ? kPass : "wrong";
      results[i] = service.test_connection({"127.0.0.1", proxy.port(), kUser, ClearSecret(pass)}, 10);
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i].message, i % 2 ? "连接成功（认证通过）" : "认证失败：用户名或密码错误") << i;
}

}  // namespace
}  // namespace velmora
