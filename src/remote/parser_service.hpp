#pragma once
// Turns server and proxy credentials pasted from hosting providers' mails
// into structured values. Pure: no state, no storage, no network. Matching
// runs in linear time (RE2), so a megabyte of pasted text is harmless.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct ServerParseResult {
  std::string ip;
  std::int64_t ssh_port = 22;
  std::string ssh_user = "root";
  std::string ssh_password;
};

struct Socks5ParseItem {
  std::string ip;
  std::int64_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string raw;
};

struct Socks5ParseResult {
  std::vector<Socks5ParseItem> items;
  std::int64_t success_count = 0;
  std::int64_t fail_count = 0;
};

class ParserService {
 public:
  // The first form that applies: labelled, "ip:port:user:pass",
  // "ip user pass", a bare address; nothing otherwise.
  static std::optional<ServerParseResult> parse_server_info(std::string_view text);
  // One proxy per line; blank lines are skipped, others that match no form counted.
  static Socks5ParseResult parse_socks5_info(std::string_view text);
  // "socks5://[user:pass@]ip:port", "ip:port:user:pass" or "ip:port".
  static std::optional<Socks5ParseItem> _parse_single_socks5(std::string_view line);
};

}  // namespace velmora
