/*
 * Drives the throttle with invented time points, so minutes of waiting are tested without
 * sleeping. Failures fill a sliding window per client, retry_after tells how long a blocked client
 * has to wait, and a success wipes its failures. refuse also counts the tries it turns away, and
 * due_reports hands those counts out later. Addresses are grouped by network first, so the address
 * that fails and the one that asks may differ.
 */
#include "security/login_throttle.hpp"

#include <gtest/gtest.h>

namespace velmora::security {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

TEST(LoginThrottle, FiveFailuresInTheWindowBlockUntilTheOldestExpires) {
  LoginThrottle t;
  const Clock::time_point t0{};
  for (int i = 0; i < 4; ++i) t.record_failure("a", t0 + i * 10s);
  EXPECT_EQ(t.retry_after("a", t0 + 40s), std::nullopt) << "four failures";
  t.record_failure("a", t0 + 40s);
  EXPECT_EQ(t.retry_after("a", t0 + 41s), 259s) << "the first failure leaves at 300 s";
  EXPECT_EQ(t.retry_after("b", t0 + 41s), std::nullopt) << "another address";
  EXPECT_EQ(t.retry_after("a", t0 + 299s), 1s);
  // The first failure left the window: four remain, one more try is allowed.
  EXPECT_EQ(t.retry_after("a", t0 + 300s), std::nullopt);
  // The window now holds the failures from 10, 20, 30, 40 and 300 s. The one from 10 s leaves at
  // 310 s, and 310 - 301 = 9.
  t.record_failure("a", t0 + 300s);
  EXPECT_EQ(t.retry_after("a", t0 + 301s), 9s) << "until the second failure leaves";
}

TEST(LoginThrottle, SuccessClearsAndSpreadFailuresNeverBlock) {
  LoginThrottle t;
  const Clock::time_point t0{};
  for (int i = 0; i < 4; ++i) t.record_failure("a", t0);
  t.record_success("a");
  // Together with the four before the success this would be eight inside one window, so the client
  // stays free only because the success cleared the first four.
  for (int i = 0; i < 4; ++i) t.record_failure("a", t0 + 1s);
  EXPECT_EQ(t.retry_after("a", t0 + 2s), std::nullopt);
  for (int i = 0; i < 20; ++i) t.record_failure("slow", t0 + i * 61s);
  // At this moment the latest failures are 61, 122, 183, 244 and 305 s old. The fifth is outside
  // the 300 s window, so four count.
  EXPECT_EQ(t.retry_after("slow", t0 + 20 * 61s), std::nullopt) << "one failure a minute stays under five in five";
}

TEST(LoginThrottle, MemoryIsBounded) {
  LoginThrottle t(5, 300s, 100);
  const Clock::time_point t0{};
  // 1000 different addresses within one second: none has time to expire, so only the cap of 100
  // can push entries out.
  for (int i = 0; i < 1000; ++i) t.record_failure("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0 + i * 1ms);
  EXPECT_LE(t.tracked(), 100u);
  for (int i = 0; i < 5; ++i) t.record_failure("attacker", t0 + 2s);
  EXPECT_TRUE(t.retry_after("attacker", t0 + 2s)) << "the newest address is kept";
}

TEST(LoginThrottle, CountsByNetwork) {
  // Every address of one IPv6 /64 is one client; IPv4 addresses count alone,
  // however they are written.
  const struct {
    const char* failing;
    const char* asking;
    bool shares;
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:DB8:1:2::1", "2001:db8:1:2:0:0:0:9", true},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"fe80::1%2", "fe80::1%2", true},
  };
  for (const auto& c : cases) {
    // A new throttle for each case keeps failures of one pair from counting towards the next.
    LoginThrottle t;
    const Clock::time_point t0{};
    for (int i = 0; i < 5; ++i) t.record_failure(c.failing, t0);
    EXPECT_EQ(t.retry_after(c.asking, t0 + 1s).has_value(), c.shares) << c.failing << " / " << c.asking;
  }
}

TEST(LoginThrottle, RefusalsAreToldOnceAWindowWithTheirCount) {
  LoginThrottle t;
  const Clock::time_point t0{};
  for (int i = 0; i < 5; ++i) t.record_failure("2001:db8::1", t0);
  ASSERT_TRUE(t.refuse("2001:db8::2", t0 + 1s));
  // Taking a report resets its count, which is why the later one says 1000 and not 1001.
  auto first = t.due_reports(t0 + 1s);
  ASSERT_EQ(first.size(), 1u) << "the first refusal is told at once";
  EXPECT_EQ(first[0].network, "2001:db8::/64");
  EXPECT_EQ(first[0].refused, 1u);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(t.refuse("2001:db8::3", t0 + 2s));
  EXPECT_TRUE(t.due_reports(t0 + 299s).empty()) << "nothing more within the window";
  t.record_success("2001:db8::4");
  // The first report went out at 1 s, so with a 300 s window the next is due from 301 s.
  auto later = t.due_reports(t0 + 301s);
  ASSERT_EQ(later.size(), 1u) << "a success does not swallow the untold refusals";
  EXPECT_EQ(later[0].refused, 1000u);
  EXPECT_TRUE(t.due_reports(t0 + 700s).empty());
  EXPECT_EQ(t.refuse("2001:db8::3", t0 + 700s), std::nullopt) << "the success cleared the failures";
}

}  // namespace
}  // namespace velmora::security
