#pragma once
// The certificate of a TLS-WS node's domain on its relay server: certbot's
// lineage /etc/letsencrypt/live/<domain>/ (fullchain.pem, privkey.pem, the
// paths the node's document names), obtained with the standalone HTTP-01
// challenge on port 80 and renewed by certbot's own timer. A deploy hook
// restarts the running nodes whose configuration names a renewed lineage.
//
// The domain goes into the script quoted, and only after
// is_certificate_domain() accepted it, so that it is also a safe folder name.
#include <optional>
#include <string>
#include <string_view>

#include "core/datetime.hpp"

namespace velmora::certificate_scripts {

// Days a certificate must still be valid to be kept rather than renewed.
inline constexpr int kMinimumDaysLeft = 30;

// A DNS name a public ACME server issues for with HTTP-01: lower-case
// letters, digits and hyphens in dot-separated labels of 1 to 63 (no hyphen
// at either end), at least two labels, 253 characters at most, and a last
// label that is not all digits (no IP addresses, no wildcards).
bool is_certificate_domain(std::string_view domain);

// Installs certbot when missing (apt-get, dnf or yum), writes the renewal
// hook, keeps a certificate valid for kMinimumDaysLeft more days, otherwise
// obtains one from `directory_url` (with `email` as the account's contact,
// or none when empty), and enables certbot's renewal timer. Prints
// "CERTIFICATE reused" or "CERTIFICATE issued" and then openssl's
// "notAfter=..." line; on failure exits non-zero with certbot's (or its
// own) reason on stderr. Never prints the private key.
std::string ensure_script(std::string_view domain, std::string_view directory_url, std::string_view email);

// The deploy hook certbot runs after each issuance or renewal, with
// RENEWED_LINEAGE in its environment.
std::string renewal_hook();

struct CertificateReport {
  bool reused = false;
  DateTime expires_at;  // local wall-clock time, as the panel stores times
};

// Reads what ensure_script printed; nullopt when the lines are missing or
// the date is not openssl's "Mon DD HH:MM:SS YYYY GMT". An expiry that falls
// past the year 9999 in local time is held at 9999-12-31 23:59:59.
std::optional<CertificateReport> parse_report(std::string_view output);

}  // namespace velmora::certificate_scripts
