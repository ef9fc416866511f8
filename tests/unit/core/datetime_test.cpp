/*
 * Checks DateTime's conversions between ISO text, the database layout, local Unix time and the
 * clock. The values carry no zone: an offset in the input is accepted and then dropped, without
 * shifting the time.
 */
#include "core/datetime.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(DateTime, ParsesIsoAndDropsTheZone) {
  struct Case {
    const char* in;
    const char* db;  // nullptr: refused
  };
  // Missing time parts become zero. The seventh fraction digit is cut, not rounded: .1234567 gives
  // .123456, not .123457. 23:59:59+08:00 remains 23:59:59. February 29 passes in 2024 but not in
  // 2025, and hour 24, a bare sign and a one-digit month are refused.
  const Case cases[] = {
      {"2025-01-31T23:59:59", "2025-01-31 23:59:59.000000"},
      {"2025-01-31 23:59:59", "2025-01-31 23:59:59.000000"},
      {"2025-01-31T23:59", "2025-01-31 23:59:00.000000"},
      {"2025-01-31", "2025-01-31 00:00:00.000000"},
      {"2025-01-31T23:59:59.5", "2025-01-31 23:59:59.500000"},
      {"2025-01-31T23:59:59.1234567", "2025-01-31 23:59:59.123456"},
      {"2025-01-31T23:59:59+08:00", "2025-01-31 23:59:59.000000"},
      {"2025-01-31T23:59:59-0530", "2025-01-31 23:59:59.000000"},
      {"2025-01-31T23:59:59Z", "2025-01-31 23:59:59.000000"},
      {"2024-02-29T00:00:00", "2024-02-29 00:00:00.000000"},
      {"2025-02-29T00:00:00", nullptr},
      {"2025-13-01", nullptr},
      {"2025-01-31T24:00:00", nullptr},
      {"2025-01-31T23:59:59+", nullptr},
      {"2025-1-31", nullptr},
      {"tomorrow", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto d = DateTime::parse_iso(c.in);
    if (c.db) {
      // ASSERT leaves the test here, before the next line could dereference an empty result.
      ASSERT_TRUE(d) << c.in;
      EXPECT_EQ(d->to_db(), c.db) << c.in;
    } else {
      EXPECT_FALSE(d) << c.in;
    }
  }
}

TEST(DateTime, IsoAnswerShowsFractionOnlyWhenNonZero) {
  EXPECT_EQ(DateTime::parse_db("2025-01-31 23:59:59.000000")->to_iso(), "2025-01-31T23:59:59");
  EXPECT_EQ(DateTime::parse_db("2025-01-31 23:59:59.000120")->to_iso(), "2025-01-31T23:59:59.000120");
  // One microsecond before 1970, where arithmetic that rounds toward zero would land on the wrong
  // second.
  EXPECT_EQ(DateTime::parse_db("1969-12-31 23:59:59.999999")->to_db(), "1969-12-31 23:59:59.999999");
  EXPECT_FALSE(DateTime::parse_db("2025-01-31T23:59:59+08:00"));
}

TEST(DateTime, NowIsLocalWallClock) {
  DateTime now = DateTime::now();
  std::int64_t unix_now = std::time(nullptr);
  // The two clock readings are taken one after the other, so a second may tick over between them.
  EXPECT_LE(std::llabs(now.to_unix_local() - unix_now), 2);
  EXPECT_EQ(DateTime::from_unix_local(unix_now).to_unix_local(), unix_now);
}

}  // namespace
}  // namespace velmora
