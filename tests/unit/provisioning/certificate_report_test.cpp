// The expiry of the certificate report in the panel's own time zone, as it
// is stored with the domain.
#include <gtest/gtest.h>

#include <string>

#include "core/datetime.hpp"
#include "provisioning/certificate_scripts.hpp"
#include "support/in_zone.hpp"

namespace velmora {
namespace {

using certificate_scripts::parse_report;
using test::InZone;

TEST(CertificateReport, ExpiryEastOfUtcIsInLocalTime) {
  InZone zone("JST-9");
  const auto report = parse_report("CERTIFICATE issued\nnotAfter=Dec 31 20:00:00 2049 GMT\n");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->expires_at, DateTime::from_fields({2050, 1, 1, 5, 0, 0, 0}));
}

TEST(CertificateReport, ACertificateWithoutExpiryIsStoredAsTheLastSecondOf9999) {
  // RFC 5280's "no well-defined expiration date": 99991231235959Z. Nine
  // hours east of UTC that is already the year 10000, which the stored
  // form does not hold.
  InZone zone("JST-9");
  const auto report = parse_report("CERTIFICATE reused\nnotAfter=Dec 31 23:59:59 9999 GMT\n");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->expires_at.to_db(), "9999-12-31 23:59:59.000000");
  EXPECT_EQ(DateTime::parse_db(report->expires_at.to_db()), report->expires_at);
  // Where the zone does not carry it past 9999, the instant is kept as it is.
  InZone utc("UTC0");
  EXPECT_EQ(parse_report("CERTIFICATE reused\nnotAfter=Dec 31 13:59:59 9999 GMT\n")->expires_at,
            DateTime::from_fields({9999, 12, 31, 13, 59, 59, 0}));
}

}  // namespace
}  // namespace velmora
