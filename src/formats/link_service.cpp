#include "formats/link_service.hpp"

#include <utility>

#include "core/percent_encoding.hpp"
#include "security/base64.hpp"
#include "formats/clash_yaml.hpp"
#include "formats/qrcode.hpp"
#include "formats/unique_names.hpp"

namespace velmora {
namespace {

// Returns a view into value or fallback without copying, so both must outlive the result. An empty
// string counts as absent.
std::string_view or_default(const std::optional<std::string>& value, std::string_view fallback) {
  return value && !value->empty() ? std::string_view(*value) : fallback;
}

std::string_view or_empty(const std::optional<std::string>& value) {
  return value ? std::string_view(*value) : std::string_view();
}

// The host part of a URI authority: an IPv6 literal goes in brackets, or a
// client would read its first group as the host and the rest as the port.
std::string uri_host(std::string_view host) {
  // Any colon marks the host as IPv6, so it must come without a port: ::1 becomes [::1], while a
  // bracketed literal or a plain name is kept.
  if (host.find(':') == std::string_view::npos || host.starts_with('[')) return std::string(host);
  return "[" + std::string(host) + "]";
}

}  // namespace

std::string form_encode(std::string_view text) { return percent_encode(text, {}, true); }

std::string fragment_encode(std::string_view text) { return percent_encode(text, "/"); }

// A subscriber's name as the link's name part: as written, except that
// control characters (a line feed would start a second entry of a
// subscription body) are percent-encoded, so a link is always one line.
std::string one_line_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    // The cast matters where char is signed: a UTF-8 byte such as C3 would be negative, pass the <
    // 0x20 test and index kHex out of range. A line feed, 0A, becomes "%0A".
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

LinkService::LinkService(std::string default_reality_host) : default_reality_host_(std::move(default_reality_host)) {}

std::string LinkService::reality_host(const std::optional<std::string>& reality_dest) const {
  if (!reality_dest || reality_dest->empty()) return default_reality_host_;
  // Cuts the port off: "example.com:443" gives "example.com". Without a colon find returns npos,
  // and substr then keeps the whole string.
  return reality_dest->substr(0, reality_dest->find(':'));
}

std::string LinkService::generate_vless_link(std::string_view uuid, std::string_view server_ip, std::int64_t port,
                                             std::string_view node_name, NodeProtocol protocol,
                                             const std::optional<std::string>& reality_public_key,
                                             const std::optional<std::string>& reality_short_id,
                                             const std::optional<std::string>& reality_server_name) const {
  // Holds views only, which is fine for literals, the arguments and default_reality_host_, as they
  // outlive the call. A temporary std::string put in here would dangle before the loop below reads
  // it.
  std::vector<std::pair<std::string_view, std::string_view>> params;
  if (protocol == NodeProtocol::VLESS_TLS_WS) {
    params = {{"type", "ws"}, {"encryption", "none"}, {"security", "tls"}, {"sni", or_default(reality_server_name, server_ip)}};
    // The node's domain names the WebSocket host as well.
    if (reality_server_name && !reality_server_name->empty()) params.push_back({"host", *reality_server_name});
    params.push_back({"path", "/ws"});
  } else {
    params = {{"type", "tcp"},
              {"encryption", "none"},
              {"security", "reality"},
              {"pbk", or_empty(reality_public_key)},
              {"sid", or_empty(reality_short_id)},
              {"sni", or_default(reality_server_name, default_reality_host_)},
              {"fp", "chrome"},
              {"flow", "xtls-rprx-vision"}};
  }
  std::string link = "vless://";
  link += uuid;
  link += '@';
  link += uri_host(server_ip);
  link += ':';
  link += std::to_string(port);
  // The first pair is led by '?' and the later ones by '&', in the order of params:
  // "?type=tcp&encryption=none" and so on.
  char separator = '?';
  for (const auto& [key, value] : params) {
    link += separator;
    separator = '&';
    link += form_encode(key);
    link += '=';
    link += form_encode(value);
  }
  link += '#';
  link += fragment_encode(node_name);
  return link;
}

std::string LinkService::generate_subscriber_link(const Subscriber& subscriber, const std::optional<Node>& node,
                                                  const std::optional<Server>& server,
                                                  std::string_view tls_domain) const {
  // Without both a node and its server there is no address to link to, so callers get an empty
  // string and must expect it.
  if (!node || !server) return {};
  std::string link = "vless://";
  link += subscriber.uuid;
  link += '@';
  link += uri_host(server->ip);
  link += ':';
  link += std::to_string(node->listen_port);
  // The WebSocket form needs a domain, as it fills both sni and host. generate_clash_config tests
  // the same condition for tls_ws; change the two together, or a node's link and its Clash entry
  // will disagree.
  if (node->protocol != NodeProtocol::VLESS_REALITY && !tls_domain.empty()) {
    link += "?encryption=none&security=tls&sni=";
    link += form_encode(tls_domain);
    link += "&type=ws&host=";
    link += form_encode(tls_domain);
    // The path is /ws with its slash already encoded, and the closing '#' opens the name part, so
    // nothing may be added to the query after this.
    link += "&path=%2Fws#";
    link += one_line_name(subscriber.name);
    return link;
  }
  // Encoded like every query value, so that no stored value can end its
  // parameter ("&", "#") or, with a line feed, the link within a
  // subscription body. A host name, a base64url key and a hex short id
  // pass unchanged.
  link += "?encryption=none&flow=xtls-rprx-vision&security=reality&sni=";
  link += form_encode(reality_host(node->reality_dest));
  link += "&fp=chrome&pbk=";
  link += form_encode(or_empty(node->reality_public_key));
  link += "&sid=";
  link += form_encode(or_empty(node->reality_short_id));
  link += "&type=tcp#";
  link += one_line_name(subscriber.name);
  return link;
}

std::string LinkService::generate_qrcode(std::string_view content) {
  return qr_png_data_url(content, QrErrorLevel::L, 4);
}

// Level M carries more error correction than the L used above, so the same content may need a
// denser code.
std::string LinkService::generate_subscriber_qrcode(std::string_view content) {
  return qr_png_data_url(content, QrErrorLevel::M, 5);
}

std::string LinkService::generate_subscribe_content(const std::vector<Node>& nodes) {
  std::string body;
  bool first = true;
  for (const auto& node : nodes) {
    // Nodes without a link are skipped before the separator is written, so links A, none, C give
    // "A\nC" with no blank line and no line feed at the end.
    if (!node.share_link || node.share_link->empty()) continue;
    if (!first) body += '\n';
    first = false;
    body += *node.share_link;
  }
  return security::base64_encode(body);
}

std::string LinkService::generate_clash_config(const std::vector<NodeWithServer>& nodes,
                                               std::string_view group_name) const {
  auto proxies = YamlValue::sequence();
  auto names = YamlValue::sequence();
  // Clash refuses a proxy named like another proxy or a group, and reads a
  // built-in policy's name as that policy.
  UniqueNames unique({group_name}, {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "GLOBAL", "COMPATIBLE"});
  for (const auto& [node, server_ip, tls_domain] : nodes) {
    if (!node.share_link || node.share_link->empty()) continue;
    // Taken after the skip above, so an unlisted node uses up no name. The same string goes into
    // the proxy and into the group's list; the group refers to proxies by name, so the two must
    // match exactly.
    const std::string name = unique.take(node.name);
    auto proxy = YamlValue::mapping();
    proxy.set("name", YamlValue::text(name));
    proxy.set("type", YamlValue::text("vless"));
    proxy.set("server", YamlValue::text(server_ip.value_or("")));
    proxy.set("port", YamlValue::integer(node.listen_port));
    proxy.set("uuid", YamlValue::text(node.uuid));
    const bool tls_ws = node.protocol != NodeProtocol::VLESS_REALITY && !tls_domain.empty();
    proxy.set("network", YamlValue::text(tls_ws ? "ws" : "tcp"));
    proxy.set("tls", YamlValue::boolean(true));
    if (tls_ws) {
      auto headers = YamlValue::mapping();
      headers.set("Host", YamlValue::text(tls_domain));
      auto ws = YamlValue::mapping();
      ws.set("path", YamlValue::text("/ws"));
      ws.set("headers", std::move(headers));
      proxy.set("ws-opts", std::move(ws));
      proxy.set("servername", YamlValue::text(tls_domain));
    } else if (node.protocol == NodeProtocol::VLESS_REALITY) {
      // A key the node lacks is written as null, not as an invented value.
      auto text_or_null = [](const std::optional<std::string>& v) { return v ? YamlValue::text(*v) : YamlValue(); };
      auto opts = YamlValue::mapping();
      // Both go in as text, so yaml_scalar quotes a short id like 12345678 and a client does not
      // read it as a number.
      opts.set("public-key", text_or_null(node.reality_public_key));
      opts.set("short-id", text_or_null(node.reality_short_id));
      proxy.set("reality-opts", std::move(opts));
      proxy.set("servername", YamlValue::text(reality_host(node.reality_dest)));
      proxy.set("flow", YamlValue::text("xtls-rprx-vision"));
      proxy.set("client-fingerprint", YamlValue::text("chrome"));
    }
    proxies.push_back(std::move(proxy));
    names.push_back(YamlValue::text(name));
  }

  auto group = YamlValue::mapping();
  group.set("name", YamlValue::text(std::string(group_name)));
  group.set("type", YamlValue::text("select"));
  group.set("proxies", std::move(names));

  auto groups = YamlValue::sequence();
  groups.push_back(std::move(group));
  auto rules = YamlValue::sequence();
  // MATCH is Clash's catch-all rule and sends traffic to the group by name, so this must repeat
  // the group's "name" exactly. Handing group_name to UniqueNames above keeps it apart from the
  // proxy names.
  rules.push_back(YamlValue::text("MATCH," + std::string(group_name)));

  auto document = YamlValue::mapping();
  // The order of these calls does not shape the output, since write_mapping sorts keys: "proxies"
  // precedes "proxy-groups" because i sorts before y, and "rules" comes last.
  document.set("proxies", std::move(proxies));
  document.set("proxy-groups", std::move(groups));
  document.set("rules", std::move(rules));
  return to_yaml(document);
}

}  // namespace velmora
