// Text pasted into the server and SOCKS5 forms (POST /api/servers/parse and
// /api/socks5/parse): any bytes, any size. Whatever is found must be a piece
// of the text, in the shape the forms promise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "remote/parser_service.hpp"
#include "support/check.hpp"

using velmora::ParserService;
using velmora::fuzz::shown;

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Four runs of ASCII digits joined by dots.
bool dotted_quad(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    const auto dot = part < 3 ? s.find('.') : std::string_view::npos;
    if (part < 3 && dot == std::string_view::npos) return false;
    if (!all_digits(s.substr(0, dot))) return false;
    s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  }
  return true;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool inside(std::string_view haystack, std::string_view piece) {
  return haystack.find(piece) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto server = ParserService::parse_server_info(text)) {
    FUZZ_CHECK(dotted_quad(server->ip), "ip " + shown(server->ip));
    FUZZ_CHECK(inside(text, server->ip));
    FUZZ_CHECK(server->ssh_port >= 0);
    FUZZ_CHECK(server->ssh_user == "root" || inside(text, server->ssh_user), "user " + shown(server->ssh_user));
    FUZZ_CHECK(server->ssh_password.empty() || inside(text, server->ssh_password));
    FUZZ_CHECK(!has_line_break(server->ssh_user) && !has_line_break(server->ssh_password));
  }

  const velmora::Socks5ParseResult list = ParserService::parse_socks5_info(text);
  FUZZ_CHECK(list.success_count == static_cast<std::int64_t>(list.items.size()));
  FUZZ_CHECK(list.fail_count >= 0);
  // At most one proxy or one failure per line.
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  FUZZ_CHECK(static_cast<std::size_t>(list.success_count + list.fail_count) <= lines);
  for (const auto& item : list.items) {
    FUZZ_CHECK(!item.raw.empty() && !inside(item.raw, "\n") && inside(text, item.raw), "raw " + shown(item.raw));
    FUZZ_CHECK(dotted_quad(item.ip) && inside(item.raw, item.ip), "ip " + shown(item.ip));
    FUZZ_CHECK(item.port >= 0);
    FUZZ_CHECK(item.username.has_value() == item.password.has_value());
    if (item.username) FUZZ_CHECK(inside(item.raw, *item.username) && inside(item.raw, *item.password));
    // The line alone reads the same as within the list.
    auto again = ParserService::_parse_single_socks5(item.raw);
    FUZZ_CHECK(again.has_value(), "line " + shown(item.raw));
    FUZZ_CHECK(again->ip == item.ip && again->port == item.port && again->username == item.username &&
               again->password == item.password && again->raw == item.raw);
  }
  return 0;
}
