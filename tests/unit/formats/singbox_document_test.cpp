// The sing-box document of LinkService, read back as JSON and held against
// the fields of sing-box's configuration schema.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "formats/link_service.hpp"

namespace velmora {
namespace {

using nlohmann::json;

// One document is generated from five nodes picked for awkward names and a missing link, then
// parsed and examined in three passes. First expect_known_fields holds each object against
// kSchema, then the outbounds are indexed by tag and compared whole, and last the groups and route
// are followed through that index to see that their references resolve. The host given to this
// service should not appear as a server name, since the nodes bring their own.
const LinkService kService("www.microsoft.com");

// The fields sing-box knows for each object the document uses (from its
// configuration documentation: outbound/vless, shared/tls, shared/v2ray-
// transport, outbound/selector, outbound/urltest, outbound/direct,
// inbound/tun, route, route/rule and rule actions, log).
const std::map<std::string, std::set<std::string>> kSchema = {
    {"document", {"log", "dns", "ntp", "certificate", "endpoints", "inbounds", "outbounds", "route", "services",
                  "experimental"}},
    {"log", {"disabled", "level", "output", "timestamp"}},
    {"vless", {"type", "tag", "server", "server_port", "uuid", "flow", "network", "tls", "packet_encoding", "multiplex",
               "transport", "detour", "bind_interface", "routing_mark", "reuse_addr", "connect_timeout",
               "tcp_fast_open", "tcp_multi_path", "udp_fragment", "domain_resolver", "network_strategy"}},
    {"tls", {"enabled", "disable_sni", "server_name", "insecure", "alpn", "min_version", "max_version",
             "cipher_suites", "certificate", "certificate_path", "fragment", "record_fragment", "ech", "utls",
             "reality"}},
    {"utls", {"enabled", "fingerprint"}},
    {"reality", {"enabled", "public_key", "short_id"}},
    {"ws", {"type", "path", "headers", "max_early_data", "early_data_header_name"}},
    {"selector", {"type", "tag", "outbounds", "default", "interrupt_exist_connections"}},
    {"urltest", {"type", "tag", "outbounds", "url", "interval", "tolerance", "idle_timeout",
                 "interrupt_exist_connections"}},
    {"direct", {"type", "tag", "detour", "bind_interface", "routing_mark", "connect_timeout", "domain_resolver"}},
    {"tun", {"type", "tag", "interface_name", "address", "mtu", "auto_route", "iproute2_table_index",
             "iproute2_rule_index", "auto_redirect", "strict_route", "route_address", "route_exclude_address",
             "endpoint_independent_nat", "udp_timeout", "stack", "include_package", "exclude_package", "platform"}},
    {"route", {"rules", "rule_set", "final", "auto_detect_interface", "override_android_vpn", "default_interface",
               "default_mark", "default_domain_resolver", "default_network_strategy"}},
    {"rule", {"inbound", "ip_version", "network", "protocol", "domain", "domain_suffix", "ip_cidr", "ip_is_private",
              "port", "rule_set", "invert", "action", "outbound", "sniffer", "timeout"}},
};
// The schema table covers field names only; this is the one list of permitted values.
const std::set<std::string> kFingerprints = {"chrome", "firefox", "edge", "safari", "360", "qq", "ios", "android",
                                             "random", "randomized"};

// Looks one level deep and at names, not values, so nested objects need a call of their own. A
// kind absent from kSchema makes at() throw, which fails the test for an outbound of an unlisted
// type. The ASSERT leaves only this helper; the caller carries on.
void expect_known_fields(const json& object, const std::string& kind) {
  ASSERT_TRUE(object.is_object()) << kind;
  const auto& known = kSchema.at(kind);
  for (const auto& [key, value] : object.items()) EXPECT_TRUE(known.count(key)) << kind << " has no field " << key;
}

// Nodes differ just in name, protocol, port and TLS domain, so a difference between two outbounds
// can be traced to one of these.
NodeWithServer node(std::string name, NodeProtocol protocol, std::string tls_domain = {}) {
  NodeWithServer n;
  n.node.name = std::move(name);
  n.node.protocol = protocol;
  n.node.listen_port = protocol == NodeProtocol::VLESS_REALITY ? 443 : 8443;
  n.node.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  n.node.reality_dest = "www.apple.com:443";
  n.node.reality_public_key = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBLiFWEA";
  n.node.reality_short_id = "0123";
  // The expected outbounds contain nothing of this text; the test depends on the link being
  // present or absent.
  n.node.share_link = "vless://present";
  n.server_ip = "203.0.113.10";
  n.tls_domain = std::move(tls_domain);
  return n;
}

TEST(SingBoxDocument, OutboundsGroupsAndRouteFollowTheSchema) {
  NodeWithServer no_link = node("无链接", NodeProtocol::VLESS_REALITY);
  // Without a share link the node must vanish from the outbounds and from both groups.
  no_link.node.share_link.reset();
  // The quotes, colon and hash test escaping, the repeated name tests unique tags, and the last
  // node takes the name of the urltest group.
  const json doc = json::parse(kService.generate_singbox_config(
      {node("东京 \"1\": #a", NodeProtocol::VLESS_REALITY), no_link,
       node("WS 节点", NodeProtocol::VLESS_TLS_WS, "relay.example.com"),
       node("东京 \"1\": #a", NodeProtocol::VLESS_REALITY), node("自动选择", NodeProtocol::VLESS_REALITY)},
      "TikTok节点"));

  expect_known_fields(doc, "document");
  expect_known_fields(doc["log"], "log");
  expect_known_fields(doc["route"], "route");
  for (const json& rule : doc["route"]["rules"]) expect_known_fields(rule, "rule");
  // Fatal, because the next line reads element 0.
  ASSERT_EQ(doc["inbounds"].size(), 1u);
  expect_known_fields(doc["inbounds"][0], "tun");

  std::map<std::string, json> by_tag;
  for (const json& out : doc["outbounds"]) {
    const std::string type = out["type"];
    expect_known_fields(out, type);
    // emplace refuses a tag already in the map, so its second value reveals a duplicate.
    // References go by tag, and two equal ones would be ambiguous.
    EXPECT_TRUE(by_tag.emplace(out["tag"].get<std::string>(), out).second) << "two outbounds tagged " << out["tag"];
    if (type != "vless") continue;
    EXPECT_EQ(out["server"], "203.0.113.10");
    expect_known_fields(out["tls"], "tls");
    EXPECT_EQ(out["tls"]["enabled"], true);
    // A transport marks the WebSocket node; a vless outbound without one must carry the Reality
    // and uTLS parts.
    if (out.contains("transport")) {
      expect_known_fields(out["transport"], "ws");
    } else {
      expect_known_fields(out["tls"]["utls"], "utls");
      expect_known_fields(out["tls"]["reality"], "reality");
      EXPECT_TRUE(kFingerprints.count(out["tls"]["utls"]["fingerprint"].get<std::string>()));
    }
  }

  const json& reality = by_tag.at("东京 \"1\": #a");
  // Comparing whole objects also catches surplus or missing fields, while key order plays no part.
  // The raw string leaves the backslashes for the JSON parser. The server name is reality_dest
  // without its port.
  EXPECT_EQ(reality, json::parse(R"({
    "type": "vless", "tag": "东京 \"1\": #a", "server": "203.0.113.10", "server_port": 443,
    "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811", "flow": "xtls-rprx-vision",
    "tls": {"enabled": true, "server_name": "www.apple.com",
            "utls": {"enabled": true, "fingerprint": "chrome"},
            "reality": {"enabled": true, "public_key": "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBLiFWEA", "short_id": "0123"}}
  })"));
  // The WebSocket form has no flow, uTLS or Reality part, and the TLS domain serves both as server
  // name and as Host header.
  EXPECT_EQ(by_tag.at("WS 节点"), json::parse(R"({
    "type": "vless", "tag": "WS 节点", "server": "203.0.113.10", "server_port": 8443,
    "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811",
    "tls": {"enabled": true, "server_name": "relay.example.com"},
    "transport": {"type": "ws", "path": "/ws", "headers": {"Host": "relay.example.com"}}
  })"));
  EXPECT_TRUE(by_tag.count("东京 \"1\": #a 2")) << "a second node of the same name gets a tag of its own";
  EXPECT_TRUE(by_tag.count("自动选择 2")) << "a node named like the urltest group";
  EXPECT_FALSE(by_tag.count("无链接"));

  // Input order is kept: of the five nodes the linkless one drops out, and the two clashing names
  // carry their suffix here as well.
  const json nodes = json::array({"东京 \"1\": #a", "WS 节点", "东京 \"1\": #a 2", "自动选择 2"});
  EXPECT_EQ(by_tag.at("自动选择")["type"], "urltest");
  EXPECT_EQ(by_tag.at("自动选择")["outbounds"], nodes);
  const json& group = by_tag.at("TikTok节点");
  EXPECT_EQ(group["type"], "selector");
  EXPECT_EQ(group["outbounds"][0], "自动选择");
  // The selector offers the automatic group first, then the same nodes, so the comparison starts
  // at the second entry.
  EXPECT_EQ(json(std::vector<json>(group["outbounds"].begin() + 1, group["outbounds"].end())), nodes);
  EXPECT_EQ(doc["route"]["final"], "TikTok节点");
  EXPECT_EQ(doc["outbounds"][0]["tag"], "TikTok节点") << "the group comes first: clients show it as the choice";
  // Every outbound a group or the route names exists.
  for (const char* g : {"TikTok节点", "自动选择"})
    for (const json& name : by_tag.at(g)["outbounds"]) EXPECT_TRUE(by_tag.count(name.get<std::string>())) << name;
  // Rules may carry an action without an outbound; those have no reference to check.
  for (const json& rule : doc["route"]["rules"])
    if (rule.contains("outbound")) EXPECT_TRUE(by_tag.count(rule["outbound"].get<std::string>()));
}

}  // namespace
}  // namespace velmora
