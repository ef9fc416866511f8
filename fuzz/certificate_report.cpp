// What the certificate script prints on a relay server: its progress, what
// certbot printed, "CERTIFICATE reused" or "CERTIFICATE issued", and
// openssl's "notAfter=Mar  7 03:04:05 2027 GMT" (certificate_scripts.hpp).
// The server's output is not trusted. The expiry read is stored with the
// domain, so it must read back from its stored form; openssl's form of the
// same instant must read the same; and the last CERTIFICATE line says
// whether the certificate was kept.
//
// The panel's zone here is nine hours east of UTC, with no daylight saving
// time, so that local and UTC dates differ around midnight and New Year.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/datetime.hpp"
#include "provisioning/certificate_scripts.hpp"
#include "support/check.hpp"

using velmora::DateTime;
using velmora::fuzz::shown;
namespace scripts = velmora::certificate_scripts;

namespace {

constexpr std::int64_t kZoneOffset = 9 * 3600;

// The last CERTIFICATE line's word, as the report reads it.
std::optional<bool> reused_of(std::string_view text) {
  std::optional<bool> reused;
  while (true) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "CERTIFICATE reused") reused = true;
    if (line == "CERTIFICATE issued") reused = false;
    if (nl == std::string_view::npos) return reused;
    text.remove_prefix(nl + 1);
  }
}

// openssl's form of a UTC instant.
std::string openssl_time(std::int64_t unix_seconds) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = unix_seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d %d GMT", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "JST-9", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<scripts::CertificateReport> report;
  try {
    report = scripts::parse_report(text);
  } catch (const std::exception& e) {
    FUZZ_CHECK(false, std::string("parse_report threw ") + e.what() + " on " + shown(text));
  }
  if (!report) return 0;

  const std::optional<bool> reused = reused_of(text);
  FUZZ_CHECK(reused && *reused == report->reused, shown(text));

  // Stored as the domain's ssl_expire_at and read back from there.
  const std::string stored = report->expires_at.to_db();
  const std::optional<DateTime> read_back = DateTime::parse_db(stored);
  FUZZ_CHECK(read_back && *read_back == report->expires_at, stored + " from " + shown(text));

  // The same instant printed by openssl reads the same.
  const std::int64_t unix_seconds = report->expires_at.micros() / 1'000'000 - kZoneOffset;
  const std::string again =
      std::string(report->reused ? "CERTIFICATE reused" : "CERTIFICATE issued") + "\nnotAfter=" +
      openssl_time(unix_seconds) + "\n";
  const std::optional<scripts::CertificateReport> second = scripts::parse_report(again);
  FUZZ_CHECK(second && second->reused == report->reused && second->expires_at == report->expires_at,
             shown(text) + " -> " + shown(again));
  return 0;
}
