// The vless:// link stored with a node, with hostile names and Reality
// parameters. Clients cut a share link at "?", "&", "=" and "#" and take it
// as one line of a subscription: the query values and the name (fragment)
// must come back from their percent encoding unchanged, and the fragment
// holds no space, line break or other byte outside the unreserved set.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "core/percent_encoding.hpp"
#include "formats/link_service.hpp"
#include "support/check.hpp"

using velmora::fuzz::shown;

namespace {

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::optional<std::string> maybe_text(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return std::nullopt;
  return in.ConsumeRandomLengthString(48);
}

// An address as the server form stores it: IPv4 or IPv6 text.
std::string address(FuzzedDataProvider& in) {
  std::string out;
  if (in.ConsumeBool()) {
    for (int i = 0; i < 4; ++i) out += (i ? "." : "") + std::to_string(in.ConsumeIntegral<std::uint8_t>());
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
      if (i) out += ':';
      const auto group = in.ConsumeIntegral<std::uint16_t>();
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(group >> shift) & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const velmora::LinkService links(in.ConsumeRandomLengthString(48));
  const std::string uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  const std::string ip = address(in);
  const auto port = in.ConsumeIntegralInRange<std::int64_t>(1, 65535);
  const auto protocol = in.ConsumeBool() ? velmora::NodeProtocol::VLESS_REALITY : velmora::NodeProtocol::VLESS_TLS_WS;
  const auto public_key = maybe_text(in);
  const auto short_id = maybe_text(in);
  const auto server_name = maybe_text(in);
  const std::string name = in.ConsumeRemainingBytesAsString();

  const std::string link =
      links.generate_vless_link(uuid, ip, port, name, protocol, public_key, short_id, server_name);
  // An IPv6 address goes in brackets, or its first group would read as the host.
  const std::string host = ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
  const std::string head = "vless://" + uuid + "@" + host + ":" + std::to_string(port) + "?";
  FUZZ_CHECK(link.rfind(head, 0) == 0, shown(link));
  FUZZ_CHECK(link.find_first_of(" \t\r\n") == std::string::npos, shown(link));

  const std::size_t hash = link.find('#');
  FUZZ_CHECK(hash != std::string::npos && link.find('#', hash + 1) == std::string::npos, shown(link));
  const std::string_view fragment = std::string_view(link).substr(hash + 1);
  for (char c : fragment) FUZZ_CHECK(unreserved(c) || c == '%' || c == '/', shown(link));
  FUZZ_CHECK(velmora::percent_decode(fragment, false) == name, shown(link));

  // The query: key=value pairs, each value as the node has it.
  std::vector<std::pair<std::string, std::string>> params;
  std::string_view query = std::string_view(link).substr(head.size(), hash - head.size());
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    FUZZ_CHECK(eq != std::string_view::npos, shown(link));
    params.emplace_back(velmora::percent_decode(pair.substr(0, eq), true),
                        velmora::percent_decode(pair.substr(eq + 1), true));
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
  }
  auto param = [&](std::string_view key) -> std::optional<std::string> {
    for (const auto& [k, v] : params)
      if (k == key) return v;
    return std::nullopt;
  };
  const auto or_default = [](const std::optional<std::string>& v, const std::string& fallback) {
    return v && !v->empty() ? *v : fallback;
  };
  if (protocol == velmora::NodeProtocol::VLESS_REALITY) {
    FUZZ_CHECK(param("security") == "reality" && param("type") == "tcp", shown(link));
    FUZZ_CHECK(param("pbk") == public_key.value_or("") && param("sid") == short_id.value_or(""), shown(link));
    FUZZ_CHECK(param("sni") == or_default(server_name, links.default_reality_host()), shown(link));
  } else {
    FUZZ_CHECK(param("security") == "tls" && param("type") == "ws" && param("path") == "/ws", shown(link));
    FUZZ_CHECK(param("sni") == or_default(server_name, ip), shown(link));
    // A domain names the WebSocket host too.
    if (server_name && !server_name->empty()) FUZZ_CHECK(param("host") == *server_name, shown(link));
  }
  return 0;
}
