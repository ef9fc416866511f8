/*
 * Removes one host's entries from an OpenSSH known_hosts file and leaves the lines of other hosts
 * as they were. The file is read whole, edited as text and, only if an entry matched, replaced by
 * renaming a finished temporary file over it, all under one process-wide mutex. The edit goes line
 * by line: the host list is split at commas, matching entries are left out, and the rest is put
 * back between the untouched marker and key.
 */
#include "remote/known_hosts.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "security/base64.hpp"
#include "security/digest.hpp"
#include "security/random.hpp"

namespace velmora {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// OpenSSH's hashed form: "|1|" base64(salt) "|" base64(HMAC-SHA1(salt, name)).
bool hashed_name_matches(std::string_view field, std::string_view name) {
  constexpr std::string_view kMagic = "|1|";
  if (field.substr(0, kMagic.size()) != kMagic) return false;
  const std::string_view rest = field.substr(kMagic.size());
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  const auto salt = security::base64_decode(rest.substr(0, bar));
  const auto expected = security::base64_decode(rest.substr(bar + 1));
  if (!salt || !expected) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // The salt is the HMAC key and the name is the message. A hash cannot be compared without regard
  // to case, so `name` must already be in the lower-case form made by known_hosts_name.
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &mac_len)) {
    return false;
  }
  return security::equal_constant_time(std::string_view(reinterpret_cast<const char*>(mac), mac_len), *expected);
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty input gives one empty piece. The
// pieces are views into `s` and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// The line with `name` taken out of its host list; empty when nothing is left
// of the line; the line itself when it does not name `name`.
struct LineEdit {
  std::string line;
  bool changed = false;
  // Set only together with `changed`. It tells the caller to leave out the line ending too, which
  // an empty `line` alone could not, since blank lines are kept.
  bool drop = false;
};

LineEdit edit_line(std::string_view line, std::string_view name) {
  std::size_t pos = line.find_first_not_of(" \t");
  if (pos == std::string_view::npos || line[pos] == '#') return {std::string(line)};
  // An optional marker (@cert-authority, @revoked) comes before the host list.
  if (line[pos] == '@') {
    pos = line.find_first_of(" \t", pos);
    if (pos == std::string_view::npos) return {std::string(line)};
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos) return {std::string(line)};
  }
  // Without a blank after the host list the search gives npos; std::min turns that into the line's
  // length, so that substr(end) below yields an empty tail instead of throwing.
  const auto end = std::min(line.find_first_of(" \t", pos), line.size());
  const std::string_view hosts = line.substr(pos, end - pos);
  std::string kept;
  bool changed = false;
  for (const auto entry : split(hosts, ',')) {
    // Only the plain comparison lowers the entry. A hashed entry goes in unchanged because base64
    // is case-sensitive. A wildcard pattern is compared as text and matches only itself.
    if (lower(entry) == name || hashed_name_matches(entry, name)) {
      changed = true;
      continue;
    }
    if (!kept.empty()) kept += ',';
    kept += entry;
  }
  if (!changed) return {std::string(line)};
  if (kept.empty()) return {"", true, true};
  // Taking `a` out of "a,b ssh-ed25519 KEY" gives "b ssh-ed25519 KEY": `kept` replaces the list,
  // and the tail starts at the blank after it.
  return {std::string(line.substr(0, pos)) + kept + std::string(line.substr(end)), true, false};
}

}  // namespace

std::mutex& known_hosts_mutex() {
  // A function-local static is built on first use, and thread-safely, so the mutex is ready even
  // for a call made during static initialisation.
  static std::mutex m;
  return m;
}

// "Relay" on port 22 gives "relay"; on port 2222 it gives "[relay]:2222". The two are different
// names, so removing one leaves the other.
std::string known_hosts_name(std::string_view host, int port) {
  if (port == 22) return lower(host);
  return "[" + lower(host) + "]:" + std::to_string(port);
}

KnownHostsEdit remove_known_host(std::string_view text, std::string_view name) {
  KnownHostsEdit result;
  const std::string wanted = lower(name);
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    const bool has_nl = nl != std::string_view::npos;
    if (!has_nl) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    // The carriage return is set aside so that it cannot end up in a host name, and is added back
    // to lines that stay.
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.remove_suffix(1);
    const LineEdit e = edit_line(line, wanted);
    result.removed = result.removed || e.changed;
    if (!e.drop) {
      result.text += e.line;
      if (cr) result.text += '\r';
      if (has_nl) result.text += '\n';
    }
    // On a last line without a newline `nl` is the text's size, so this steps past the end and
    // stops the loop; no newline is added to such a line.
    start = nl + 1;
  }
  return result;
}

bool forget_known_host(const std::filesystem::path& file, std::string_view host, int port) {
  // Held from before the read until after the rename. Otherwise an entry added by another holder
  // of the mutex in between would be lost when the older text replaces the file.
  std::lock_guard lock(known_hosts_mutex());
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream content;
  content << in.rdbuf();
  in.close();
  const KnownHostsEdit edit = remove_known_host(content.str(), known_hosts_name(host, port));
  if (!edit.removed) return false;
  // A rename replaces the file in one step: a reader sees the old or the new list.
  std::string suffix;
  // Six bytes become twelve hex digits, high half first: 0xaf gives "af". The temporary file sits
  // beside the target, so the rename stays within one directory.
  for (const unsigned char c : security::random_bytes(6)) {
    static constexpr char kHex[] = "0123456789abcdef";
    suffix += kHex[c >> 4];
    suffix += kHex[c & 15];
  }
  const auto temp = std::filesystem::path(file.string() + ".tmp-" + suffix);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << edit.text;
    // Closing before the check flushes the buffer, so a write that fails only at that point still
    // shows in the stream's state.
    out.close();
    if (!out) {
      std::filesystem::remove(temp, ec);
      throw std::runtime_error("cannot write " + temp.string());
    }
  }
  // The mode is set before the rename because the temporary file becomes the known_hosts file and
  // brings its own permissions with it.
  std::filesystem::permissions(temp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    std::filesystem::remove(temp);
    throw std::runtime_error("cannot replace " + file.string() + ": " + ec.message());
  }
  return true;
}

}  // namespace velmora
