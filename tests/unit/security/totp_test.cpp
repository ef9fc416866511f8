// One-time codes against RFC 4226's and RFC 6238's published values, the
// window of accepted steps, and the otpauth address apps read.
#include <gtest/gtest.h>

#include "security/base32.hpp"
#include "security/totp.hpp"
#include "test_support.hpp"

namespace velmora::security {
namespace {

// The key of both RFCs' SHA-1 vectors.
constexpr std::string_view kRfcKey = "12345678901234567890";

TEST(Totp, Rfc4226HotpValues) {
  const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                            "254676", "287922", "162583", "399871", "520489"};
  for (std::uint64_t counter = 0; counter < 10; ++counter)
    EXPECT_EQ(hotp(kRfcKey, counter), expected[counter]) << counter;
}

TEST(Totp, Rfc6238Sha1Values) {
  struct Case {
    std::int64_t time;
    const char* code;  // eight digits, as the RFC lists them
  };
  const Case cases[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
                        {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"}};
  for (const Case& c : cases) {
    EXPECT_EQ(totp(kRfcKey, c.time, 8), c.code) << c.time;
    // The six-digit code apps show is the same value modulo 10^6.
    EXPECT_EQ(totp(kRfcKey, c.time), std::string(c.code).substr(2)) << c.time;
  }
}

TEST(Totp, StepsCountFromTheEpochInThirtySeconds) {
  struct Case {
    std::int64_t time, step;
  };
  for (const Case& c : {Case{0, 0}, Case{29, 0}, Case{30, 1}, Case{59, 1}, Case{60, 2}, Case{-1, -1}, Case{-30, -1},
                        Case{-31, -2}})
    EXPECT_EQ(totp_step(c.time), c.step) << c.time;
}

TEST(Totp, EnteredCodes) {
  struct Case {
    const char* text;
    std::optional<std::string> parsed;
  };
  const Case cases[] = {
      {"123456", "123456"},   {"012345", "012345"},  {"123 456", "123456"}, {"123-456", "123456"},
      {" 123456 ", "123456"}, {"12345", std::nullopt}, {"1234567", std::nullopt}, {"", std::nullopt},
      {"12a456", std::nullopt}, {"123  456", std::nullopt}, {"-123456", std::nullopt}, {"123456-", std::nullopt},
      {"１２３４５６", std::nullopt},  // full-width digits are not typed by apps
      {"123456\n", std::nullopt},    {"+123456", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_totp_code(c.text), c.parsed) << c.text;
}

// The code of the current step, and of one step either side, matches; two
// steps off, or a step already used, does not.
TEST(Totp, MatchingStepsWithinOneStepAndNeverTwice) {
  const std::int64_t now = 1700000015;  // step 56666667, 15 s in
  const std::int64_t step = now / 30;
  struct Case {
    std::int64_t code_step;
    std::int64_t last_used;
    std::optional<std::int64_t> matched;
  };
  const Case cases[] = {
      {step, -1, step},
      {step - 1, -1, step - 1},
      {step + 1, -1, step + 1},
      {step - 2, -1, std::nullopt},
      {step + 2, -1, std::nullopt},
      {step, step, std::nullopt},          // this step's code was used
      {step - 1, step, std::nullopt},      // an older one, after a newer was used
      {step + 1, step, step + 1},
  };
  for (const Case& c : cases) {
    const std::string code = hotp(kRfcKey, static_cast<std::uint64_t>(c.code_step));
    EXPECT_EQ(matching_totp_step(kRfcKey, code, now, c.last_used), c.matched) << c.code_step - step << " " << c.last_used;
  }
  EXPECT_EQ(matching_totp_step(kRfcKey, "12345", now, -1), std::nullopt);
}

// Codes from the secret as an app reads it, by an independent implementation.
TEST(Totp, NewSecretsGiveTheCodesAnotherImplementationComputes) {
  const std::string secret = new_totp_secret();
  EXPECT_EQ(secret.size(), 32u) << "160 bits";
  const auto key = base32_decode(secret);
  ASSERT_TRUE(key);
  const std::vector<std::int64_t> times = {0, 59, 1111111109, 1700000000, 4102444800};
  const auto answer = testing::run_python_peer({{"op", "totp"}, {"secret", secret}, {"times", times}});
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(totp(*key, times[i]), answer["codes"][i]) << times[i];
  EXPECT_NE(new_totp_secret(), secret);
}

TEST(Totp, OtpauthAddress) {
  EXPECT_EQ(otpauth_uri("Velmora", "admin", "JBSWY3DPEHPK3PXP"),
            "otpauth://totp/Velmora:admin?secret=JBSWY3DPEHPK3PXP&issuer=Velmora&algorithm=SHA1&digits=6&period=30");
  EXPECT_EQ(otpauth_uri("My Panel", "ops:甲@x/y?z&w", "AB"),
            "otpauth://totp/My%20Panel:ops%3A%E7%94%B2%40x%2Fy%3Fz%26w?secret=AB&issuer=My%20Panel"
            "&algorithm=SHA1&digits=6&period=30");
}

}  // namespace
}  // namespace velmora::security
