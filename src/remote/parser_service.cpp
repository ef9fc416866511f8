/*
 * Recognises server and SOCKS5 proxy credentials in pasted text, using RE2 patterns that are
 * compiled once and shared. Server text is first searched for a labelled address; only without one
 * must the whole text fit an unlabelled form, tried from the most fields to the fewest. Proxy text
 * is cut into lines, each tried as a socks URL, then as four colon-separated fields, then as
 * address and port. Ports are converted by one helper that refuses numbers too long for the
 * integer type.
 */
#include "remote/parser_service.hpp"

#include <re2/re2.h>

#include "core/utf8.hpp"

namespace velmora {
namespace {

// White space as Python's str.isspace() knows it, for text pasted from anywhere.
#define VELMORA_SPACE R"([\t\n\x0b\f\r\x1c-\x1f \x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}])"
// The exact complement of VELMORA_SPACE, repeated. Change both together, or a character could
// count as both blank and word, or as neither.
#define VELMORA_WORD R"([^\t\n\x0b\f\r\x1c-\x1f \x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}]+)"
#define VELMORA_QUAD R"((\d+\.\d+\.\d+\.\d+))"
// Accepts any run of ASCII colons, full-width colons and blanks, so a label may be followed by ":
// ", a lone "：" or just a space. This is not a raw string, hence the doubled backslash.
#define VELMORA_SEP "(?:[:\\x{ff1a}]|" VELMORA_SPACE ")+"

// The number and order of capture groups must fit the output arguments at each match call. Helper
// groups are therefore written `(?:...)`, which captures nothing.
struct Patterns {
  RE2 ip{"(?i)IP" VELMORA_SEP VELMORA_QUAD};
  RE2 port{"(?i)(?:SSH)?(?:端口|port)" VELMORA_SEP R"((\d+))"};
  RE2 user{"(?i)(?:用户名|user|username)" VELMORA_SEP "(" VELMORA_WORD ")"};
  RE2 password{"(?i)(?:密码|pass|password)" VELMORA_SEP "(" VELMORA_WORD ")"};
  RE2 colon_form{VELMORA_QUAD R"(:(\d+):)" "(" VELMORA_WORD "):(" VELMORA_WORD ")"};
  RE2 space_form{VELMORA_QUAD VELMORA_SPACE "+(" VELMORA_WORD ")" VELMORA_SPACE "+(" VELMORA_WORD ")"};
  RE2 bare{VELMORA_QUAD};
  RE2 socks_url{R"((?i)socks5?://(.*))"};
  RE2 address{VELMORA_QUAD R"(:(\d+))"};
  RE2 credentials{"(" VELMORA_WORD "):(" VELMORA_WORD ")"};
};

const Patterns& patterns() {
  // Built on the first call, thread-safely, so the patterns are not compiled again for each line.
  // Matching leaves an RE2 object unchanged, so threads can share it.
  static const Patterns p;
  return p;
}

std::string_view trim(std::string_view s) { return utf8::strip_space(s); }

std::optional<std::int64_t> to_int(const std::string& digits) {
  // Eighteen digits reach at most 999999999999999999, below the 64-bit limit of about 9.22e18, so
  // std::stoll cannot overflow. Leading zeros count towards the length.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  return std::stoll(digits);
}

}  // namespace

std::optional<ServerParseResult> ParserService::parse_server_info(std::string_view input) {
  const Patterns& p = patterns();
  const re2::StringPiece text(trim(input));
  std::string ip, a, b, digits;

  // Partial matches let the labels stand in any order amid other text. Once a labelled address is
  // found the other forms are not tried, and missing fields keep the defaults of
  // ServerParseResult.
  if (RE2::PartialMatch(text, p.ip, &ip)) {
    ServerParseResult r;
    r.ip = ip;
    if (RE2::PartialMatch(text, p.port, &digits)) {
      auto port = to_int(digits);
      // An overlong port rejects the whole input instead of silently leaving the default 22 in
      // place.
      if (!port) return std::nullopt;
      r.ssh_port = *port;
    }
    if (RE2::PartialMatch(text, p.user, &a)) r.ssh_user = a;
    if (RE2::PartialMatch(text, p.password, &b)) r.ssh_password = b;
    return r;
  }
  if (RE2::FullMatch(text, p.colon_form, &ip, &digits, &a, &b)) {
    auto port = to_int(digits);
    if (!port) return std::nullopt;
    return ServerParseResult{ip, *port, a, b};
  }
  if (RE2::FullMatch(text, p.space_form, &ip, &a, &b)) return ServerParseResult{ip, 22, a, b};
  if (RE2::FullMatch(text, p.bare, &ip)) return ServerParseResult{ip, 22, "root", ""};
  return std::nullopt;
}

std::optional<Socks5ParseItem> ParserService::_parse_single_socks5(std::string_view input) {
  const Patterns& p = patterns();
  const std::string_view line = trim(input);
  Socks5ParseItem item;
  item.raw = std::string(line);
  std::string ip, digits, user, password, rest;

  // Writes to `item` only after both the shape and the port have passed, so a refused address
  // leaves it unchanged.
  auto with_address = [&](std::string_view addr) -> bool {
    if (!RE2::FullMatch(re2::StringPiece(addr), p.address, &ip, &digits)) return false;
    auto port = to_int(digits);
    if (!port) return false;
    item.ip = ip;
    item.port = *port;
    return true;
  };

  if (RE2::FullMatch(re2::StringPiece(line), p.socks_url, &rest)) {
    std::string_view after(rest);
    // The last '@' separates the address, so a password may contain one: "u:p@ss@" before the
    // address gives user "u" and password "p@ss". `after` is a view into `rest`, which must stay
    // alive and unchanged here.
    auto at = after.rfind('@');
    if (at == std::string_view::npos) {
      if (!with_address(after)) return std::nullopt;
      return item;
    }
    if (!with_address(after.substr(at + 1))) return std::nullopt;
    if (!RE2::FullMatch(re2::StringPiece(after.substr(0, at)), p.credentials, &user, &password)) return std::nullopt;
    item.username = user;
    item.password = password;
    return item;
  }
  if (RE2::FullMatch(re2::StringPiece(line), p.colon_form, &ip, &digits, &user, &password)) {
    auto port = to_int(digits);
    if (!port) return std::nullopt;
    item.ip = ip;
    item.port = *port;
    item.username = user;
    item.password = password;
    return item;
  }
  if (with_address(line)) return item;
  return std::nullopt;
}

Socks5ParseResult ParserService::parse_socks5_info(std::string_view text) {
  Socks5ParseResult out;
  std::string_view all = trim(text);
  while (!all.empty()) {
    auto nl = all.find('\n');
    // Without a newline `nl` is npos and substr takes all that is left. Trimming also removes the
    // carriage return of a CRLF ending.
    std::string_view line = trim(all.substr(0, nl));
    all = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);
    if (line.empty()) continue;
    if (auto item = _parse_single_socks5(line)) out.items.push_back(std::move(*item));
    else ++out.fail_count;
  }
  out.success_count = static_cast<std::int64_t>(out.items.size());
  return out;
}

}  // namespace velmora
