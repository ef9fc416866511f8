// The panel's known_hosts file (OpenSSH's format, as ssh-keyscan and libssh
// write it, with plain and hashed host names) and the removal of one
// server's entries from it. The input: the name to forget (as
// known_hosts_name() makes it, e.g. "[203.0.113.10]:2222") on the first
// line, then the file.
//
// The file may hold anything. After the removal no entry names the host,
// plainly or hashed; every other line is left byte for byte; "removed" says
// whether anything changed; and a second removal changes nothing.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "remote/known_hosts.hpp"
#include "security/base64.hpp"
#include "support/check.hpp"

using velmora::fuzz::shown;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// "|1|salt|hash" for `name`, checked with OpenSSL directly.
bool hashes_to(std::string_view entry, const std::string& name) {
  if (!entry.starts_with("|1|")) return false;
  const auto fields = split(entry.substr(3), '|');
  if (fields.size() != 2) return false;
  const auto salt = velmora::security::base64_decode(fields[0]);
  const auto hash = velmora::security::base64_decode(fields[1]);
  if (!salt || !hash) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()), reinterpret_cast<const unsigned char*>(name.data()),
       name.size(), mac, &len);
  return std::string_view(reinterpret_cast<const char*>(mac), len) == *hash;
}

// Where the host list of a line is: after the leading blanks and an
// optional @marker; nothing for blank lines and comments.
struct Hosts {
  std::size_t pos = 0, end = 0;
  bool any = false;
};

Hosts host_list(std::string_view line) {
  auto pos = line.find_first_not_of(" \t");
  if (pos == std::string_view::npos || line[pos] == '#') return {};
  if (line[pos] == '@') {
    pos = line.find_first_of(" \t", pos);
    if (pos == std::string_view::npos) return {};
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos) return {};
  }
  return {pos, std::min(line.find_first_of(" \t", pos), line.size()), true};
}

bool matches(std::string_view entry, const std::string& wanted) {
  return lower(entry) == wanted || hashes_to(entry, wanted);
}

bool names(std::string_view line, const std::string& wanted) {
  const Hosts h = host_list(line);
  if (!h.any) return false;
  for (const std::string_view entry : split(line.substr(h.pos, h.end - h.pos), ','))
    if (matches(entry, wanted)) return true;
  return false;
}

// The line without the entries for `wanted`; empty when none is left.
std::string without(std::string_view line, const std::string& wanted) {
  const Hosts h = host_list(line);
  std::string kept;
  for (const std::string_view entry : split(line.substr(h.pos, h.end - h.pos), ',')) {
    if (matches(entry, wanted)) continue;
    if (!kept.empty()) kept += ',';
    kept += entry;
  }
  if (kept.empty()) return {};
  return std::string(line.substr(0, h.pos)) + kept + std::string(line.substr(h.end));
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string_view name = input.substr(0, nl);
  const std::string_view text = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
  // An empty name is no host's (known_hosts_name never makes one).
  if (name.empty()) return 0;
  // A name in a host list that starts with '@' or '#' is no host's, and
  // first in a line it would read as a marker or a comment.
  if (text.find(",@") != std::string_view::npos || text.find(",#") != std::string_view::npos) return 0;
  // Nor does a host name hold a CR: one inside a line ("a\r,b") would, once
  // the names after it are gone, read as the CR of a CRLF line end.
  for (std::size_t cr = text.find('\r'); cr != std::string_view::npos; cr = text.find('\r', cr + 1))
    if (cr + 1 < text.size() && text[cr + 1] != '\n') return 0;
  const std::string wanted = lower(name);

  const velmora::KnownHostsEdit edit = velmora::remove_known_host(text, name);
  FUZZ_CHECK(edit.removed == (edit.text != text), shown(input));

  // Lines that do not name the host are kept as they were, in order; the
  // others are dropped, or keep their other names only.
  const std::vector<std::string_view> before = lines_of(text);
  const std::vector<std::string_view> after = lines_of(edit.text);
  std::size_t j = 0;
  for (const std::string_view line : before) {
    if (!names(line, wanted)) {
      FUZZ_CHECK(j < after.size() && after[j] == line, "line " + shown(line) + " of " + shown(input));
      ++j;
      continue;
    }
    const std::string rest = without(line, wanted);
    if (rest.empty()) continue;
    FUZZ_CHECK(j < after.size() && after[j] == rest, "line " + shown(line) + " of " + shown(input));
    ++j;
  }
  FUZZ_CHECK(j == after.size(), shown(input) + " -> " + shown(edit.text));
  for (const std::string_view line : after) FUZZ_CHECK(!names(line, wanted), shown(line) + " of " + shown(input));

  const velmora::KnownHostsEdit again = velmora::remove_known_host(edit.text, name);
  FUZZ_CHECK(!again.removed && again.text == edit.text, shown(input));
  return 0;
}
