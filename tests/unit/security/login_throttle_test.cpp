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
  t.record_failure("a", t0 + 300s);
  EXPECT_EQ(t.retry_after("a", t0 + 301s), 9s) << "until the second failure leaves";
}

TEST(LoginThrottle, SuccessClearsAndSpreadFailuresNeverBlock) {
  LoginThrottle t;
  const Clock::time_point t0{};
  for (int i = 0; i < 4; ++i) t.record_failure("a", t0);
  t.record_success("a");
  for (int i = 0; i < 4; ++i) t.record_failure("a", t0 + 1s);
  EXPECT_EQ(t.retry_after("a", t0 + 2s), std::nullopt);
  for (int i = 0; i < 20; ++i) t.record_failure("slow", t0 + i * 61s);
  EXPECT_EQ(t.retry_after("slow", t0 + 20 * 61s), std::nullopt) << "one failure a minute stays under five in five";
}

TEST(LoginThrottle, MemoryIsBounded) {
  LoginThrottle t(5, 300s, 100);
  const Clock::time_point t0{};
  for (int i = 0; i < 1000; ++i) t.record_failure("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0 + i * 1ms);
  EXPECT_LE(t.tracked(), 100u);
  for (int i = 0; i < 5; ++i) t.record_failure("attacker", t0 + 2s);
  EXPECT_TRUE(t.retry_after("attacker", t0 + 2s)) << "the newest address is kept";
}

}  // namespace
}  // namespace velmora::security
