// The sing-box form of a subscription (stable configuration schema: rule
// actions, as of sing-box 1.11).
#include <nlohmann/json.hpp>

#include "formats/link_service.hpp"
#include "formats/unique_names.hpp"

namespace velmora {
namespace {

using Json = nlohmann::ordered_json;

// Both tags are referred to elsewhere in the document, so they are reserved before any node is
// named.
constexpr const char* kAutoTag = "自动选择";
constexpr const char* kDirectTag = "direct";

}  // namespace

std::string LinkService::generate_singbox_config(const std::vector<NodeWithServer>& nodes,
                                                 std::string_view group_name) const {
  const std::string group(group_name);
  // sing-box refuses two outbounds with one tag.
  UniqueNames names({group, kAutoTag, kDirectTag});
  // The two arrays stay in step: proxies holds the outbounds themselves, tags the names by which
  // the groups refer to them.
  Json proxies = Json::array();
  Json tags = Json::array();
  for (const auto& [node, server_ip, tls_domain] : nodes) {
    // Skipped before take(), so a node without a link uses up no name.
    if (!node.share_link || node.share_link->empty()) continue;
    // Two nodes named "HK" become "HK" and "HK 2"; a node named "direct" becomes "direct 2", since
    // that tag is reserved.
    const std::string tag = names.take(node.name.empty() ? "node" : node.name);
    Json out = {{"type", "vless"},
                {"tag", tag},
                {"server", server_ip.value_or("")},
                {"server_port", node.listen_port},
                {"uuid", node.uuid}};
    // The WebSocket form needs both a protocol other than Reality and a domain; every other node
    // takes the Reality branch.
    const bool tls_ws = node.protocol != NodeProtocol::VLESS_REALITY && !tls_domain.empty();
    if (tls_ws) {
      out["tls"] = {{"enabled", true}, {"server_name", tls_domain}};
      out["transport"] = {{"type", "ws"}, {"path", "/ws"}, {"headers", {{"Host", tls_domain}}}};
    } else {
      // The vision flow works on plain TCP, so it is set only here and not beside the WebSocket
      // transport.
      out["flow"] = "xtls-rprx-vision";
      out["tls"] = {{"enabled", true},
                    {"server_name", reality_host(node.reality_dest)},
                    {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                    {"reality",
                     {{"enabled", true},
                      {"public_key", node.reality_public_key.value_or("")},
                      {"short_id", node.reality_short_id.value_or("")}}}};
    }
    proxies.push_back(std::move(out));
    tags.push_back(tag);
  }

  // For nodes A and B the selector offers the automatic tag, A, B, while the urltest outbound
  // lists only A and B and so never contains itself.
  Json choices = Json::array({kAutoTag});
  for (const auto& tag : tags) choices.push_back(tag);
  Json outbounds = Json::array();
  outbounds.push_back({{"type", "selector"}, {"tag", group}, {"outbounds", choices}, {"default", kAutoTag}});
  outbounds.push_back({{"type", "urltest"},
                       {"tag", kAutoTag},
                       {"outbounds", tags},
                       {"url", "https://www.gstatic.com/generate_204"},
                       {"interval", "10m"}});
  for (auto& p : proxies) outbounds.push_back(std::move(p));
  outbounds.push_back({{"type", "direct"}, {"tag", kDirectTag}});

  // A brace list whose elements are all pairs starting with a string becomes a JSON object, so the
  // inbounds and rules are spelled Json::array to stay lists. The order of the rules matters:
  // sniffing comes first because the DNS rule matches on the protocol it detects.
  const Json document = {
      {"log", {{"level", "warn"}}},
      {"inbounds",
       Json::array({{{"type", "tun"},
                     {"tag", "tun-in"},
                     {"address", Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
                     {"auto_route", true},
                     {"strict_route", true}}})},
      {"outbounds", std::move(outbounds)},
      {"route",
       {{"rules", Json::array({{{"action", "sniff"}},
                               {{"protocol", "dns"}, {"action", "hijack-dns"}},
                               {{"ip_is_private", true}, {"outbound", kDirectTag}}})},
        {"final", group},
        {"auto_detect_interface", true}}},
  };
  // Compact: clients poll it all day, and nobody reads it by eye.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace velmora
