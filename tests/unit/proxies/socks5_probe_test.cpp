// The SOCKS5 connectivity test against a scripted server that records every
// byte it receives.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "proxies/socks5_probe.hpp"
#include "support/socks5_double.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::expect;
using test::hang_up;
using test::hex;
using test::reply;
using test::to_hex;
using test::trickle;

// All three names have six characters, which kConnectSize depends on. They are not looked up
// locally but travel to the proxy as text.
const std::vector<std::string> kTestHosts = {"a.test", "b.test", "c.test"};

// CONNECT to `host`:80 as the test sends it.
std::string connect_to(const std::string& host) {
  // Version 5, command CONNECT, a reserved zero, address type 3 for a domain name, a length byte,
  // the name, and port 80 with the high byte first. "a.test" gives 05 01 00 03 06, six characters,
  // 00 50. The cast keeps a single byte, so the name may not exceed 255.
  return hex("05 01 00 03") + static_cast<char>(host.size()) + host + hex("00 50");
}
// Version 5, one method on offer, and that method is 00, no authentication.
const std::string kGreetingNoAuth = hex("05 01 00");
// Two methods on offer: 00 for none and 02 for user name and password.
const std::string kGreetingAuth = hex("05 02 00 02");
// The second byte is the reply code, 00 for success. An IPv4 address (type 01) and a port follow,
// ten bytes in all.
const std::string kConnectOk = hex("05 00 00 01 7f 00 00 01 00 50");
// Same layout as the success reply, with code 05 for a refused connection.
const std::string kConnectRefused = hex("05 05 00 01 00 00 00 00 00 00");
// Header, length byte, a six-character name and the port: 13 bytes. Scripts wait for this many
// before they answer, so a host of another length would put them out of step.
const std::size_t kConnectSize = 4 + 1 + 6 + 2;

// --- Request bytes -------------------------------------------------------------

TEST(Socks5Bytes, GreetingOffersUserPasswordOnlyWithCredentials) {
  EXPECT_EQ(socks5::greeting(true), hex("05 02 00 02"));
  EXPECT_EQ(socks5::greeting(false), hex("05 01 00"));
}

// An empty text counts the same as an absent one. This decides which greeting is sent, so half a
// pair of credentials leads to the greeting without method 02.
TEST(Socks5Bytes, CredentialsCountOnlyWhenBothAreNonEmpty) {
  struct Case {
    std::optional<std::string> user, pass;
    bool present;
  };
  const std::vector<Case> cases = {{"u", "p", true},          {"u", "", false},          {"", "p", false},
                                   {std::nullopt, "p", false}, {"u", std::nullopt, false}, {std::nullopt, std::nullopt, false}};
  for (const auto& c : cases)
    EXPECT_EQ(socks5::has_credentials(c.user, c.pass), c.present)
        << c.user.value_or("<none>") << "/" << c.pass.value_or("<none>");
}

// Layout is 01, length, user name, length, password. The lengths count bytes: two Chinese
// characters take six, hence the 06.
TEST(Socks5Bytes, AuthRequestCountsUtf8Bytes) {
  EXPECT_EQ(socks5::auth_request("用户", "pw"), hex("01 06 e7 94 a8 e6 88 b7 02 70 77"));
  // An empty password can be encoded; ruling it out is the job of has_credentials.
  EXPECT_EQ(socks5::auth_request("u", ""), hex("01 01 75 00"));
  // One length byte holds at most 255, so these two sit on either side of the limit.
  const std::string max(255, 'x'), over(256, 'x');
  auto at_limit = socks5::auth_request(max, max);
  // ASSERT, because the lines below dereference the result.
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 1 + 1 + 255 + 1 + 255u);
  // char may be signed, and the byte ff would then read as -1 instead of 255.
  EXPECT_EQ(static_cast<unsigned char>((*at_limit)[1]), 255);
  // At 256 the length byte would wrap to 0 and describe a different request, so there is no result
  // at all.
  EXPECT_FALSE(socks5::auth_request(over, "p"));
  EXPECT_FALSE(socks5::auth_request("u", over));
}

TEST(Socks5Bytes, ConnectRequestAddressesByDomainName) {
  // 0e is 14, the length of the name.
  EXPECT_EQ(socks5::connect_request("www.google.com", 80), hex("05 01 00 03 0e") + "www.google.com" + hex("00 50"));
  // 0x1f90 is port 8080; two different bytes show that the high one goes first, which port 80
  // shows less plainly.
  EXPECT_EQ(socks5::connect_request("h", 0x1f90), hex("05 01 00 03 01 68 1f 90"));
  EXPECT_TRUE(socks5::connect_request(std::string(255, 'h'), 80));
  EXPECT_FALSE(socks5::connect_request(std::string(256, 'h'), 80));
  // An empty name is turned down as well, although its length would fit into the byte.
  EXPECT_FALSE(socks5::connect_request("", 80));
}

// --- Scripted exchanges ---------------------------------------------------------

struct ExchangeCase {
  const char* name;
  std::vector<test::Socks5Step> script;
  // Absent and empty are kept apart, because the cases feed both to the probe.
  std::optional<std::string> user, pass;
  bool success;
  std::string message;
  std::string received;  // every byte the proxy got
};

// Points at the IPv4 loopback address, where the scripted proxy listens, with the fixed
// destination list, so the expected bytes are known in advance.
socks5::ProbeRequest request_for(int port, const std::optional<std::string>& user,
                                 const std::optional<std::string>& pass, int timeout = 5) {
  socks5::ProbeRequest r;
  r.host = "127.0.0.1";
  r.port = port;
  r.username = user;
  r.password = pass;
  r.timeout_seconds = timeout;
  r.test_hosts = kTestHosts;
  return r;
}

// Plays one script against the probe and checks the result together with the traffic. A failure
// case thereby also proves that nothing more was sent once the outcome was clear.
void run_exchange(const ExchangeCase& c) {
  // Adds the case name to each failure below, none of which carries a label.
  SCOPED_TRACE(c.name);
  test::ScriptedSocks5 proxy(c.script);
  auto result = socks5::probe(request_for(proxy.port(), c.user, c.pass));
  EXPECT_EQ(result.success, c.success);
  EXPECT_EQ(result.message, c.message);
  // A latency exists exactly when the probe succeeds, including the success with a restricted
  // exit.
  EXPECT_EQ(result.latency.has_value(), c.success);
  if (result.latency) {
    EXPECT_GE(*result.latency, 0);
  }
  EXPECT_FALSE(result.region);
  EXPECT_FALSE(result.extra);
  auto connections = proxy.connections();
  ASSERT_EQ(connections.size(), 1u);  // never a second connection
  // Compared as hex so that a mismatch in control bytes is readable.
  EXPECT_EQ(to_hex(connections[0]), to_hex(c.received));
}

// Version 01 of the sub-negotiation, then each text behind its length, 11 bytes. Scripts use its
// size() to wait for the complete request.
const std::string kAuthUserPass = hex("01 04") + "user" + hex("04") + "pass";

// The second byte of the greeting reply decides: 02 starts the sub-negotiation or fails without
// credentials, ff ends the probe, and other values go straight on to CONNECT. A reply cut short
// means an invalid response at the greeting, but wrong credentials during the sub-negotiation.
TEST(Socks5Exchange, NegotiationOutcomes) {
  const std::vector<ExchangeCase> cases = {
      {"no authentication, first destination reachable",
       {expect(3), reply(hex("05 00")), expect(kConnectSize), reply(kConnectOk)},
       std::nullopt, std::nullopt, true, "连接成功（认证通过）", kGreetingNoAuth + connect_to("a.test")},
      {"user name and password accepted",
       {expect(4), reply(hex("05 02")), expect(kAuthUserPass.size()), reply(hex("01 00")), expect(kConnectSize),
        reply(kConnectOk)},
       "user", "pass", true, "连接成功（认证通过）", kGreetingAuth + kAuthUserPass + connect_to("a.test")},
      {"proxy picks no authentication although credentials were offered",
       {expect(4), reply(hex("05 00")), expect(kConnectSize), reply(kConnectOk)},
       "user", "pass", true, "连接成功（认证通过）", kGreetingAuth + connect_to("a.test")},
      {"proxy picks a method that was not offered",
       {expect(3), reply(hex("05 01")), expect(kConnectSize), reply(kConnectOk)},
       std::nullopt, std::nullopt, true, "连接成功（认证通过）", kGreetingNoAuth + connect_to("a.test")},
      {"two Chinese characters travel as six bytes",
       {expect(4), reply(hex("05 02")), expect(1 + 1 + 6 + 1 + 6), reply(hex("01 00")), expect(kConnectSize),
        reply(kConnectOk)},
       "用户", "密码", true, "连接成功（认证通过）",
       kGreetingAuth + hex("01 06") + "用户" + hex("06") + "密码" + connect_to("a.test")},
      {"wrong password",
       {expect(4), reply(hex("05 02")), expect(kAuthUserPass.size()), reply(hex("01 01"))},
       "user", "pass", false, "认证失败：用户名或密码错误", kGreetingAuth + kAuthUserPass},
      {"sub-negotiation reply of one byte",
       {expect(4), reply(hex("05 02")), expect(kAuthUserPass.size()), reply(hex("01")), hang_up()},
       "user", "pass", false, "认证失败：用户名或密码错误", kGreetingAuth + kAuthUserPass},
      {"proxy closes instead of answering the sub-negotiation",
       {expect(4), reply(hex("05 02")), expect(kAuthUserPass.size()), hang_up()},
       "user", "pass", false, "认证失败：用户名或密码错误", kGreetingAuth + kAuthUserPass},
      {"no acceptable method", {expect(4), reply(hex("05 ff"))}, "user", "pass", false,
       "代理拒绝连接：无可用认证方式", kGreetingAuth},
      {"user name with an empty password is no credentials", {expect(3), reply(hex("05 ff"))}, "user", "", false,
       "代理拒绝连接：无可用认证方式", kGreetingNoAuth},
      {"password without a user name is no credentials", {expect(3), reply(hex("05 02"))}, std::nullopt, "pass",
       false, "代理需要用户名密码认证", kGreetingNoAuth},
      {"method 02 demanded although none was offered", {expect(3), reply(hex("05 02"))}, std::nullopt,
       std::nullopt, false, "代理需要用户名密码认证", kGreetingNoAuth},
      {"greeting reply of one byte", {expect(3), reply(hex("05")), hang_up()}, std::nullopt, std::nullopt, false,
       "代理响应无效", kGreetingNoAuth},
      {"proxy closes after the greeting", {expect(3), hang_up()}, std::nullopt, std::nullopt, false, "代理响应无效",
       kGreetingNoAuth},
  };
  for (const auto& c : cases) run_exchange(c);
}

// Once negotiation is through, the probe reports success whatever the destinations do; they affect
// just the message. The first reply code 00 ends the search, and later hosts are not contacted.
// After a close by the proxy there is no reconnect, so just the first request is recorded.
TEST(Socks5Exchange, DestinationsAreTriedInOrderOnTheSameConnection) {
  // Replies have to be consumed completely, since all destinations share one stream and leftover
  // bytes would be taken for the next reply. With a domain-name address the length comes from the
  // reply itself: 4 + 1 + 3 + 2 = 10 bytes.
  const std::vector<ExchangeCase> cases = {
      {"refused, then the proxy closes",
       {expect(3), reply(hex("05 00")), expect(kConnectSize), reply(kConnectRefused), hang_up()},
       std::nullopt, std::nullopt, true, "认证成功（出口可能受限）", kGreetingNoAuth + connect_to("a.test")},
      {"refused, then the second destination succeeds",
       {expect(3), reply(hex("05 00")), expect(kConnectSize), reply(kConnectRefused), expect(kConnectSize),
        reply(kConnectOk)},
       std::nullopt, std::nullopt, true, "连接成功（认证通过）",
       kGreetingNoAuth + connect_to("a.test") + connect_to("b.test")},
      {"all three refused on an open connection",
       {expect(3), reply(hex("05 00")), expect(kConnectSize), reply(kConnectRefused), expect(kConnectSize),
        reply(kConnectRefused), expect(kConnectSize), reply(kConnectRefused)},
       std::nullopt, std::nullopt, true, "认证成功（出口可能受限）",
       kGreetingNoAuth + connect_to("a.test") + connect_to("b.test") + connect_to("c.test")},
      {"a refusal with a domain-name address is read whole before the next request",
       {expect(3), reply(hex("05 00")), expect(kConnectSize), reply(hex("05 04 00 03 03 61 62 63 00 50")),
        expect(kConnectSize), reply(hex("05 00 00 03 03 61 62 63 00 50"))},
       std::nullopt, std::nullopt, true, "连接成功（认证通过）",
       kGreetingNoAuth + connect_to("a.test") + connect_to("b.test")},
      {"reply code 00 in a two-byte reply is enough",
       {expect(3), reply(hex("05 00")), expect(kConnectSize), reply(hex("05 00"))},
       std::nullopt, std::nullopt, true, "连接成功（认证通过）", kGreetingNoAuth + connect_to("a.test")},
  };
  for (const auto& c : cases) run_exchange(c);
}

TEST(Socks5Exchange, MisbehavingProxies) {
  // Trickled bytes can arrive in separate reads, so the probe has to keep reading until a reply is
  // complete. The HTTP text contains no zero byte, so no part of it can pass for reply code 00.
  const std::vector<ExchangeCase> cases = {
      {"every reply trickled a byte at a time",
       {expect(4), trickle(hex("05 02"), 40ms), expect(kAuthUserPass.size()), trickle(hex("01 00"), 40ms),
        expect(kConnectSize), trickle(kConnectOk, 20ms)},
       "user", "pass", true, "连接成功（认证通过）", kGreetingAuth + kAuthUserPass + connect_to("a.test")},
      // The version byte is not examined: 'T' is just a method nobody offered.
      {"an HTTP answer instead of SOCKS5",
       {expect(3), reply("HTTP/1.1 400 Bad Request\r\n\r\n"), expect(kConnectSize), hang_up()},
       std::nullopt, std::nullopt, true, "认证成功（出口可能受限）", kGreetingNoAuth + connect_to("a.test")},
      {"binary garbage choosing FF", {expect(4), reply(hex("00 ff 13 37 00 00 00"))}, "user", "pass", false,
       "代理拒绝连接：无可用认证方式", kGreetingAuth},
  };
  for (const auto& c : cases) run_exchange(c);
}

// Lengths are checked when the sub-negotiation request is built, after the proxy has chosen method
// 02. That is why the greeting still goes out and the probe fails only then.
TEST(Socks5Exchange, OverlongCredentialsFailWithoutEchoingThem) {
  const std::string secret = "S3cret-" + std::string(300, 'p');
  const std::string name = "operator-" + std::string(300, 'u');
  struct Case {
    std::string user, pass;
  };
  // Each case pairs one overlong value with a short one, because neither may turn up in the
  // message.
  for (const auto& c : std::vector<Case>{{"alice", secret}, {name, "S3cret-short"}}) {
    test::ScriptedSocks5 proxy({expect(4), reply(hex("05 02"))});
    auto result = socks5::probe(request_for(proxy.port(), c.user, c.pass));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message.rfind("测试失败: ", 0), 0u) << result.message;
    // Searching for the beginning of the text also finds an echo that was cut off.
    EXPECT_EQ(result.message.find("S3cret"), std::string::npos) << result.message;
    EXPECT_EQ(result.message.find("alice"), std::string::npos) << result.message;
    EXPECT_EQ(result.message.find("operator-"), std::string::npos) << result.message;
    EXPECT_FALSE(result.latency);
    auto connections = proxy.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(to_hex(connections[0]), to_hex(kGreetingAuth));  // nothing sent after the greeting
  }
}

// --- Time-outs -------------------------------------------------------------------

struct SilenceCase {
  const char* name;
  std::vector<test::Socks5Step> script;
  std::optional<std::string> user, pass;
  bool success;
  std::string message;
};

// Silence differs from a close: half a greeting reply followed by a hang-up is an invalid
// response, while the same half on an open connection is a time-out. The same holds for the
// sub-negotiation, where a close reads as wrong credentials. Silence after CONNECT does not fail
// the probe, since negotiation has already succeeded.
TEST(Socks5Timeouts, EachWaitIsBoundedByTheTimeout) {
  const std::vector<SilenceCase> cases = {
      {"silent after the greeting", {expect(3)}, std::nullopt, std::nullopt, false, "连接超时"},
      {"silent after the sub-negotiation", {expect(4), reply(hex("05 02")), expect(kAuthUserPass.size())}, "user",
       "pass", false, "连接超时"},
      {"half a greeting reply, then silence", {expect(3), reply(hex("05"))}, std::nullopt, std::nullopt, false,
       "连接超时"},
      // Silent CONNECT replies are passed over, one time-out each.
      {"silent on every CONNECT", {expect(3), reply(hex("05 00"))}, std::nullopt, std::nullopt, true,
       "认证成功（出口可能受限）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedSocks5 proxy(c.script);
    const auto start = std::chrono::steady_clock::now();
    auto result = socks5::probe(request_for(proxy.port(), c.user, c.pass, /*timeout=*/1));
    // Three silent destinations take about three seconds at this setting; the wide margin keeps a
    // slow machine from failing the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.latency.has_value(), c.success);
  }
}

TEST(Socks5Timeouts, LatencyLeavesOutTheDestinations) {
  // Three silent CONNECTs take about three seconds; the latency covers only
  // the negotiation before them.
  test::ScriptedSocks5 proxy({expect(3), reply(hex("05 00"))});
  auto result = socks5::probe(request_for(proxy.port(), std::nullopt, std::nullopt, /*timeout=*/1));
  ASSERT_TRUE(result.latency);
  // In milliseconds. Including even one silent CONNECT would add a full time-out of about 1000.
  EXPECT_LT(*result.latency, 1000);
}

// --- Connection failures ---------------------------------------------------------

TEST(Socks5Connect, FailuresBeforeAnyByteIsExchanged) {
  struct Case {
    const char* name;
    std::string host;
    int port;
    std::string message;  // exact, or the prefix for "测试失败: "
  };
  // Nobody listens on this port, so connecting to it is refused. The "::1" case uses it too, yet
  // expects the general message instead of the refusal.
  const int closed = test::unused_loopback_port();
  // 70000 does not fit into 16 bits and would wrap to 4464, a different port; the probe has to
  // report an error instead.
  const std::vector<Case> cases = {
      {"closed port", "127.0.0.1", closed, "连接被拒绝：端口可能未开放"},
      {"IPv6 address", "::1", closed, "测试失败: "},
      {"empty host", "", closed, "测试失败: "},
      {"port out of range", "127.0.0.1", 70000, "测试失败: "},
  };
  for (const auto& c : cases) {
    auto req = request_for(c.port, std::nullopt, std::nullopt);
    // Replaces the loopback address set by request_for.
    req.host = c.host;
    auto result = socks5::probe(req);
    EXPECT_FALSE(result.success) << c.name;
    EXPECT_FALSE(result.latency) << c.name;
    // A bare prefix as the expected message selects the prefix comparison, and the detail behind
    // it must not be empty.
    if (c.message == "测试失败: ") {
      EXPECT_EQ(result.message.rfind(c.message, 0), 0u) << c.name << ": " << result.message;
      EXPECT_GT(result.message.size(), c.message.size()) << c.name;
    } else {
      EXPECT_EQ(result.message, c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora
