/*
 * Builds the shell script that keeps or obtains a domain's certificate, and turns the output of
 * its run into a CertificateReport. ensure_script() embeds the renewal hook in the main script,
 * which installs it on the server before any certificate is requested. The two halves meet in the
 * printed text: parse_report() needs one CERTIFICATE line and one readable notAfter line, so the
 * wording in the script and in the parser must change together. ensure_script() does not check the
 * domain, so callers run is_certificate_domain() first. No state is kept between calls.
 */
#include "provisioning/certificate_scripts.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <sstream>
#include <vector>

#include "remote/shell_script.hpp"

namespace velmora::certificate_scripts {
namespace {

// try-restart: a node the operator or a limit stopped stays stopped.
constexpr const char* kRenewalHook = R"SH(#!/bin/sh
# Installed by Velmora: restarts the running Xray nodes whose configuration
# names the certificate that certbot has just issued or renewed.
[ -n "$RENEWED_LINEAGE" ] || exit 0
for f in /etc/xray/config_*.json; do
    [ -f "$f" ] || continue
    id=${f##*/config_}
    id=${id%.json}
    case $id in
        '' | *[!0-9]*) continue ;;
    esac
    if grep -qF "\"$RENEWED_LINEAGE/fullchain.pem\"" "$f"; then
        systemctl try-restart "xray-node-$id" || true
    fi
done
exit 0
)SH";

// There is no `set -e`, so a failing step ends the run only where the script exits explicitly. The
// hook is written under a temporary name and renamed, so certbot cannot find it half written. Once
// the -checkend test has decided against the old certificate, --force-renewal keeps certbot from
// judging for itself that it is not yet due. The -enddate call comes after both branches, so the
// reported expiry is read from the file now in place, reused or new.
constexpr const char* kEnsure = R"SH(#!/bin/bash
DOMAIN={{DOMAIN}}
ACME_SERVER={{DIRECTORY_URL}}
ACME_EMAIL={{EMAIL}}
LIVE=/etc/letsencrypt/live/$DOMAIN
HOOK=/etc/letsencrypt/renewal-hooks/deploy/velmora-xray-nodes

echo "检查域名证书: $DOMAIN"
if ! command -v certbot &> /dev/null; then
    echo "安装 certbot..."
    if command -v apt-get &> /dev/null; then
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq &> /dev/null || true
        apt-get install -y -qq certbot > /dev/null
    elif command -v dnf &> /dev/null; then
        dnf install -y certbot > /dev/null
    elif command -v yum &> /dev/null; then
        yum install -y certbot > /dev/null
    fi
fi
if ! command -v certbot &> /dev/null; then
    echo "无法安装 certbot，请手动安装后重试" >&2
    exit 1
fi
if ! command -v openssl &> /dev/null; then
    echo "缺少 openssl，无法检查证书" >&2
    exit 1
fi

mkdir -p "${HOOK%/*}"
cat > "$HOOK.tmp" << 'RENEWAL_HOOK'
{{HOOK}}
RENEWAL_HOOK
chmod 0755 "$HOOK.tmp"
mv -f "$HOOK.tmp" "$HOOK"

if [ -s "$LIVE/fullchain.pem" ] && [ -s "$LIVE/privkey.pem" ] &&
    openssl x509 -checkend {{MIN_SECONDS}} -noout -in "$LIVE/fullchain.pem" &> /dev/null; then
    echo "CERTIFICATE reused"
else
    echo "申请证书 (HTTP-01，端口 80)..."
    # Files put there by hand, not a certbot lineage: certbot refuses to
    # write over them, so they are moved aside first (and back if it fails,
    # for the nodes that still use them).
    aside=""
    if [ -e "$LIVE" ] && [ ! -f "/etc/letsencrypt/renewal/$DOMAIN.conf" ]; then
        aside=/etc/letsencrypt/replaced/$DOMAIN.$(date +%Y%m%d%H%M%S)
        mkdir -p /etc/letsencrypt/replaced
        mv "$LIVE" "$aside"
        echo "已移走不属于 certbot 的旧证书: $aside"
    fi
    if [ -n "$ACME_EMAIL" ]; then
        contact=(--email "$ACME_EMAIL")
    else
        contact=(--register-unsafely-without-email)
    fi
    # certbot runs the hooks folder only when it renews a lineage; named here,
    # the hook also runs after a first issuance. Its reasons are split over
    # both outputs (a failed challenge's details go to stdout): on failure
    # all of it is the error.
    report=$(mktemp)
    if ! certbot certonly --standalone --preferred-challenges http --non-interactive --agree-tos \
        --server "$ACME_SERVER" "${contact[@]}" --cert-name "$DOMAIN" -d "$DOMAIN" --force-renewal \
        --deploy-hook "$HOOK" > "$report" 2>&1; then
        cat "$report" >&2
        rm -f "$report"
        if [ -n "$aside" ] && [ ! -e "$LIVE" ]; then
            mv "$aside" "$LIVE"
        fi
        exit 1
    fi
    cat "$report"
    rm -f "$report"
    echo "CERTIFICATE issued"
fi
if ! openssl x509 -enddate -noout -in "$LIVE/fullchain.pem"; then
    echo "无法读取证书: $LIVE/fullchain.pem" >&2
    exit 1
fi
systemctl enable --now certbot.timer &> /dev/null || true
exit 0
)SH";

// Compares explicit character ranges, so the result does not depend on the locale and upper-case
// letters are refused, not folded.
bool is_label(std::string_view label) {
  // The empty test must come first: front() and back() are undefined on an empty view.
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Keeps empty parts, so n separators give n + 1 parts: "a..b" gives "a", "" and "b", and an empty
// text gives one empty part. Callers rely on this to refuse doubled or trailing separators. The
// parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    // After a trailing separator `start` equals the text's size, which substr() still accepts; the
    // next round adds an empty part and returns.
    start = end + 1;
  }
}

// Succeeds only when the whole text is one number that fits T: "17x", "" and an overflowing value
// all fail. from_chars skips no leading space.
template <class T>
bool number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// openssl's "Mar 17 03:00:00 2027 GMT" (the day space-padded), as Unix seconds.
std::optional<std::int64_t> parse_openssl_time(std::string_view text) {
  // The position in this table is the month as std::tm counts it, from 0 for January.
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Extraction with >> skips runs of spaces, so a space-padded day such as "Mar  7" reads like a
  // two-digit one.
  std::istringstream in{std::string(text)};
  std::string month, day, time, year, zone, extra;
  // A sixth word fails the parse as surely as a missing one; `extra` is read only once the five
  // expected words are in.
  if (!(in >> month >> day >> time >> year >> zone) || (in >> extra) || zone != "GMT") return std::nullopt;
  std::tm tm{};
  int m = 0;
  while (m < 12 && kMonths[m] != month) ++m;
  if (m == 12) return std::nullopt;
  tm.tm_mon = m;
  // These views point into `time`, which stays unchanged while they are used.
  const std::vector<std::string_view> hms = split(time, ':');
  if (hms.size() != 3 || !number(day, tm.tm_mday) || !number(year, tm.tm_year) || !number(hms[0], tm.tm_hour) ||
      !number(hms[1], tm.tm_min) || !number(hms[2], tm.tm_sec))
    return std::nullopt;
  // timegm() would carry an excessive field into the next larger one instead of failing, so hour
  // 24 is refused here. Second 60 is let through for a leap second. The year is still the full
  // calendar year at this point.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60 ||
      tm.tm_year < 1970 || tm.tm_year > 9999)
    return std::nullopt;
  // std::tm counts years from 1900, so 2027 becomes 127.
  tm.tm_year -= 1900;
  // timegm() reads the fields as UTC, matching the GMT required above; mktime() would apply the
  // machine's own zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

// A trailing dot is refused too: "example.com." splits into a last label that is empty, which
// is_label() rejects.
bool is_certificate_domain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  const std::vector<std::string_view> labels = split(domain, '.');
  if (labels.size() < 2) return false;
  for (std::string_view label : labels)
    if (!is_label(label)) return false;
  return labels.back().find_first_not_of("0123456789") != std::string_view::npos;
}

std::string renewal_hook() { return kRenewalHook; }

std::string ensure_script(std::string_view domain, std::string_view directory_url, std::string_view email) {
  std::string hook = renewal_hook();
  // The template already has a line break after the hook's slot, so the hook's own final one would
  // leave a blank line before the delimiter.
  if (!hook.empty() && hook.back() == '\n') hook.pop_back();
  // The domain, URL and email become shell words and are quoted. The hook goes in unquoted because
  // it lands in a here-document with a quoted delimiter, which leaves its $ expressions for the
  // hook's own run. openssl's -checkend takes seconds: 30 days * 86400 = 2592000.
  return render_script(kEnsure, {
                                    {"DOMAIN", shell_quote(domain)},
                                    {"DIRECTORY_URL", shell_quote(directory_url)},
                                    {"EMAIL", shell_quote(email)},
                                    {"HOOK", hook},
                                    {"MIN_SECONDS", std::to_string(kMinimumDaysLeft * 86400)},
                                });
}

// Compares whole lines, so certbot's own messages in the same output are passed over. When a line
// occurs more than once the last one counts, and a later unreadable notAfter line clears an
// earlier good date.
std::optional<CertificateReport> parse_report(std::string_view output) {
  std::optional<bool> reused;
  std::optional<std::int64_t> not_after;
  for (std::string_view line : split(output, '\n')) {
    // Output with CRLF line ends would otherwise match neither CERTIFICATE line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "CERTIFICATE reused") reused = true;
    if (line == "CERTIFICATE issued") reused = false;
    if (line.starts_with("notAfter=")) not_after = parse_openssl_time(line.substr(9));
  }
  // Tests whether the lines were found, not their values: a newly issued certificate holds false
  // in `reused` and still passes.
  if (!reused || !not_after) return std::nullopt;
  // A certificate without a well-defined expiry (RFC 5280: 99991231235959Z)
  // ends past the year 9999 in a zone east of UTC, which the stored form
  // of a date-time cannot hold: it is kept until the last second of 9999.
  const DateTime last_stored = DateTime::from_fields({9999, 12, 31, 23, 59, 59, 0});
  return CertificateReport{*reused, std::min(DateTime::from_unix_local(*not_after), last_stored)};
}

}  // namespace velmora::certificate_scripts
