// Which names may go to an ACME server and into the certificate script, and
// how the script's report is read. The script itself runs for real against
// an ACME test server in tests/unit/operations/certificates_test.cpp.
#include <gtest/gtest.h>

#include "provisioning/certificate_scripts.hpp"

namespace velmora {
namespace {

using namespace certificate_scripts;

TEST(CertificateScripts, OnlyPlainDnsNamesAreIssuable) {
  const std::string label63(63, 'a');
  // Three labels of 63 letters with a dot after each make 192 characters, and 61 more make 253,
  // the longest DNS name in text form. Adding one "b" gives a last label of 62, still within the
  // label limit of 63, so that row can fail on total length alone.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253
  struct Case {
    std::string name;
    bool issuable;
  };
  const Case cases[] = {
      {"relay.example.com", true},
      {"a-b.x1.example", true},
      {"xn--fiqs8s.example", true},
      {label63 + ".com", true},
      {longest, true},
      {longest + "b", false},
      {std::string(64, 'a') + ".com", false},
      {"example", false},
      {"Relay.example.com", false},
      {"*.example.com", false},
      {"-a.example.com", false},
      {"a-.example.com", false},
      {"a..example.com", false},
      {".example.com", false},
      {"example.com.", false},
      {"203.0.113.7", false},
      {"relay.example.com;reboot", false},
      {"relay.example.com\n", false},
      {"relay example.com", false},
      {"$(id).example.com", false},
      {"../../etc.example.com", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_certificate_domain(c.name), c.issuable) << c.name;
}

TEST(CertificateScripts, ReportGivesTheExpiryInLocalWallClockTime) {
  // The log line in front shows that the parser has to find its lines among other output. The day
  // is padded to two columns, so "Mar  7" has two spaces.
  const auto report = parse_report("检查域名证书: a.example\nCERTIFICATE issued\nnotAfter=Mar  7 03:04:05 2027 GMT\n");
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->reused);
  // 2027-03-07T03:04:05Z
  EXPECT_EQ(report->expires_at, DateTime::from_unix_local(1804388645));

  // Carriage returns at the line ends must not become part of the status word or of the "GMT"
  // suffix.
  const auto kept = parse_report("CERTIFICATE reused\r\nnotAfter=Dec 31 23:59:59 2030 GMT\r\n");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->reused);
  EXPECT_EQ(kept->expires_at, DateTime::from_unix_local(1924991999));

  // Each text lacks one thing: the expiry line, the status line, the GMT zone, a known month, a
  // day within the month, the seconds, the expected date layout, or everything.
  for (const char* broken : {"CERTIFICATE issued\n", "notAfter=Mar  7 03:04:05 2027 GMT\n",
                             "CERTIFICATE issued\nnotAfter=Mar  7 03:04:05 2027 UTC\n",
                             "CERTIFICATE issued\nnotAfter=Foo  7 03:04:05 2027 GMT\n",
                             "CERTIFICATE issued\nnotAfter=Mar 32 03:04:05 2027 GMT\n",
                             "CERTIFICATE issued\nnotAfter=Mar  7 03:04 2027 GMT\n",
                             "CERTIFICATE issued\nnotAfter=2027-03-07T03:04:05Z\n", ""})
    EXPECT_FALSE(parse_report(broken)) << broken;
}

TEST(CertificateScripts, ValuesAreQuotedAndTheHookIsWrittenVerbatim) {
  const std::string script = ensure_script("relay.example.com", "https://acme.test/dir?a=1&b='2'", "ops@example.com; reboot");
  EXPECT_NE(script.find("DOMAIN='relay.example.com'\n"), std::string::npos);
  // Inside single quotes an apostrophe is written as '\'' (close, escaped quote, reopen), so '2'
  // becomes '\''2'\'' before the closing quote.
  EXPECT_NE(script.find("ACME_SERVER='https://acme.test/dir?a=1&b='\\''2'\\'''\n"), std::string::npos) << script;
  EXPECT_NE(script.find("ACME_EMAIL='ops@example.com; reboot'\n"), std::string::npos);
  // The delimiter is quoted, so the shell expands nothing in the hook. The hook must end in a line
  // feed itself, or RENEWAL_HOOK would not stand alone on its line.
  EXPECT_NE(script.find("<< 'RENEWAL_HOOK'\n" + renewal_hook() + "RENEWAL_HOOK\n"), std::string::npos);
  // The option counts in seconds: 2592000 / 86400 = 30 days.
  EXPECT_NE(script.find("-checkend 2592000 "), std::string::npos);
  EXPECT_NE(ensure_script("a.example", "https://x", "").find("ACME_EMAIL=''\n"), std::string::npos);
}

}  // namespace
}  // namespace velmora
