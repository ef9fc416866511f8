/*
 * Builds the JSON document that an Xray relay runs from, and converts the small texts stored
 * beside it. Client traffic enters by the inbound tagged "vless-in", in Reality or
 * TLS-over-WebSocket form, and a routing rule hands it to the node's SOCKS exit; a second inbound
 * on loopback serves the statistics. The two public generators differ in how they choose the
 * client inbound and fill in absent values, then both end in assemble(). Tags tie inbounds,
 * outbounds and rules together, and stats_port_of() finds the port again by its tag, so a renamed
 * tag has to change in each of these places.
 */
#include "provisioning/xray_config.hpp"

namespace velmora {
namespace {

using Json = nlohmann::ordered_json;

// With the library's default handler dump() throws on a malformed string, so one bad name or
// e-mail would stop the whole text from being written.
constexpr auto kUtf8Handling = nlohmann::ordered_json::error_handler_t::replace;

// Insertion order is output order in ordered_json, so swapping the assignments changes the text.
// An optional that holds an empty string counts as present and still writes its member.
Json client_entry(const XrayClient& client) {
  Json entry = {{"id", client.id}};
  if (client.email) entry["email"] = *client.email;
  if (client.flow) entry["flow"] = *client.flow;
  return entry;
}

// reveal() puts the password in clear into the result, so the document and its text have to be
// handled as secrets from here on.
Json proxy_outbound(const ExitProxy& exit) {
  Json server = {{"address", exit.ip}, {"port", exit.port}};
  bool has_user = exit.user && !exit.user->empty();
  bool has_password = exit.password && !exit.password->empty();
  if (has_user && has_password)
    server["users"] = Json::array({{{"user", *exit.user}, {"pass", exit.password->reveal()}}});
  return {{"protocol", "socks"}, {"settings", {{"servers", Json::array({server})}}}, {"tag", "proxy"}};
}

// Holds references only, so it must not outlive the values it is built from. The generators pass
// it as a temporary to reality_inbound(), which copies what it needs into the document.
struct RealityInbound {
  const std::vector<XrayClient>& clients;
  int listen_port;
  const ClearSecret& private_key;
  const std::string& short_id;
  const std::string& dest;
  const std::vector<std::string>& server_names;
};

Json reality_inbound(const RealityInbound& in) {
  Json clients = Json::array();
  for (const XrayClient& c : in.clients) clients.push_back(client_entry(c));
  Json reality = {{"show", false},
                  {"dest", in.dest},
                  {"xver", 0},
                  {"serverNames", Json::array()},
                  {"privateKey", in.private_key.reveal()},
                  {"shortIds", Json::array({in.short_id})}};
  // The list was created empty in its place above and is filled here: the member keeps its
  // position before privateKey, and no names at all still give [].
  for (const std::string& name : in.server_names) reality["serverNames"].push_back(name);
  return {{"listen", "0.0.0.0"},
          {"port", in.listen_port},
          {"protocol", "vless"},
          {"settings", {{"clients", clients}, {"decryption", "none"}}},
          {"streamSettings", {{"network", "tcp"}, {"security", "reality"}, {"realitySettings", reality}}},
          {"tag", "vless-in"}};
}

// Clients without a flow (Vision is for raw TCP); the certificate of the
// domain, as the relay server holds it, when one is named.
Json tls_ws_inbound(const std::vector<XrayClient>& clients, int listen_port, const std::string& domain) {
  Json entries = Json::array();
  // Taken by value because the flow is cleared below; the caller's clients keep theirs.
  // node_clients() gives every entry a flow, so this is where a push to a TLS-WS node loses it.
  for (XrayClient c : clients) {
    c.flow.reset();
    entries.push_back(client_entry(c));
  }
  Json stream = {{"network", "ws"}, {"security", "tls"}, {"wsSettings", {{"path", "/ws"}}}};
  // Only single_client_config() can get here without a domain; multi_client_config() picks the
  // Reality form in that case.
  if (!domain.empty())
    stream["tlsSettings"] = {
        {"serverName", domain},
        {"certificates",
         Json::array({{{"certificateFile", tls_certificate_file(domain)}, {"keyFile", tls_key_file(domain)}}})}};
  return {{"listen", "0.0.0.0"},
          {"port", listen_port},
          {"protocol", "vless"},
          {"settings", {{"clients", entries}, {"decryption", "none"}}},
          {"streamSettings", stream},
          {"tag", "vless-in"}};
}

// The parts both generators share; only the client inbound differs.
Json assemble(Json client_inbound, const ExitProxy& exit, int stats_port) {
  // Bound to loopback, so the counters can be read only from the relay itself. The tag must equal
  // the inboundTag of the first routing rule, which leads to the "api" outbound that Xray provides
  // for the api section.
  const Json stats_inbound = {{"listen", "127.0.0.1"},
                              {"port", stats_port},
                              {"protocol", "dokodemo-door"},
                              {"settings", {{"address", "127.0.0.1"}}},
                              {"tag", "api"}};
  // Xray sends traffic that no rule matches to the first outbound, so the proxy has to stay first:
  // with "direct" in its place such traffic would leave from the relay's own address. Json::array
  // is spelled out because a braced list whose elements are all pairs led by a string would be
  // read as an object.
  return {
      {"log", {{"loglevel", "warning"}}},
      {"stats", Json::object()},
      {"api", {{"tag", "api"}, {"services", Json::array({"StatsService"})}}},
      {"policy",
       {{"levels", {{"0", {{"statsUserUplink", true}, {"statsUserDownlink", true}}}}},
        {"system",
         {{"statsInboundUplink", true},
          {"statsInboundDownlink", true},
          {"statsOutboundUplink", true},
          {"statsOutboundDownlink", true}}}}},
      {"inbounds", Json::array({stats_inbound, std::move(client_inbound)})},
      {"outbounds", Json::array({proxy_outbound(exit),
                                 {{"protocol", "freedom"}, {"tag", "direct"}},
                                 {{"protocol", "blackhole"}, {"tag", "block"}}})},
      {"routing",
       {{"rules",
         Json::array({{{"type", "field"}, {"inboundTag", Json::array({"api"})}, {"outboundTag", "api"}},
                      {{"type", "field"}, {"inboundTag", Json::array({"vless-in"})}, {"outboundTag", "proxy"}}})}}},
  };
}

}  // namespace

nlohmann::ordered_json single_client_config(const SingleClientConfig& node) {
  // The protocol alone decides here: a TLS-WS node without a domain keeps its TLS-WS form.
  if (node.protocol != NodeProtocol::VLESS_REALITY)
    return assemble(tls_ws_inbound({{.id = node.uuid}}, node.listen_port, node.tls_domain), node.exit,
                    node.stats_port);
  const std::vector<XrayClient> clients{{.id = node.uuid, .flow = std::string(kVisionFlow)}};
  return assemble(reality_inbound({.clients = clients,
                                   .listen_port = node.listen_port,
                                   .private_key = node.private_key,
                                   .short_id = node.short_id,
                                   .dest = node.reality_dest,
                                   .server_names = node.server_names}),
                  node.exit, node.stats_port);
}

nlohmann::ordered_json multi_client_config(const MultiClientConfig& node, std::string_view default_reality_host) {
  // Both conditions count: a TLS-WS node without a domain falls through to the Reality form below,
  // unlike in single_client_config().
  if (node.protocol != NodeProtocol::VLESS_REALITY && !node.tls_domain.empty())
    return assemble(tls_ws_inbound(node.clients, node.listen_port, node.tls_domain), node.exit, node.stats_port);
  // With no stored target and the default host a.com, dest becomes "a.com:443" and, when there is
  // no stored list either, the only server name is "a.com". A target without a colon is taken
  // whole, since find() then returns npos.
  const std::string dest = node.reality_dest.empty() ? std::string(default_reality_host) + ":443" : node.reality_dest;
  const std::vector<std::string> server_names =
      node.server_names ? *node.server_names : std::vector<std::string>{dest.substr(0, dest.find(':'))};
  return assemble(reality_inbound({.clients = node.clients,
                                   .listen_port = node.listen_port,
                                   .private_key = node.private_key,
                                   .short_id = node.short_id,
                                   .dest = dest,
                                   .server_names = server_names}),
                  node.exit, node.stats_port);
}

std::vector<XrayClient> node_clients(std::int64_t node_id, std::string_view node_uuid,
                                     const std::vector<ActiveSubscriber>& subscribers) {
  const std::string node_part = "node_" + std::to_string(node_id);
  // The node's own client stays beside its subscribers: its link is in the
  // share dialog and in its customer's subscription.
  std::vector<XrayClient> clients;
  // For node 7 with subscriber 3 the e-mails are "node_7@default" and "sub_3@node_7". Xray keeps
  // its per-user counters by e-mail, so these have to stay distinct and stable for traffic to be
  // matched to a subscriber.
  clients.push_back({.id = std::string(node_uuid), .email = node_part + "@default", .flow = std::string(kVisionFlow)});
  for (const ActiveSubscriber& s : subscribers)
    clients.push_back(
        {.id = s.uuid, .email = "sub_" + std::to_string(s.id) + "@" + node_part, .flow = std::string(kVisionFlow)});
  return clients;
}

// fullchain.pem holds the intermediate certificates beside the domain's own, which clients need to
// verify the chain; tls_key_file() names the matching key.
std::string tls_certificate_file(std::string_view domain) {
  return "/etc/letsencrypt/live/" + std::string(domain) + "/fullchain.pem";
}

std::string tls_key_file(std::string_view domain) {
  return "/etc/letsencrypt/live/" + std::string(domain) + "/privkey.pem";
}

std::string config_text(const nlohmann::ordered_json& document) { return document.dump(2, ' ', true, kUtf8Handling); }

std::string server_names_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    // Each name is dumped alone for its quotes and escapes, then joined by hand: dumping the whole
    // array with -1 would write "," without the blank that the stored form has.
    out += Json(names[i]).dump(-1, ' ', true, kUtf8Handling);
  }
  out += "]";
  return out;
}

std::vector<std::string> parse_server_names(std::string_view text) {
  // With exceptions off, bad text gives a discarded value, which is not an array and so ends in
  // the empty list.
  const Json parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> names;
  for (const Json& element : parsed) {
    // One element of another type drops the names already collected. The result cannot tell a
    // stored [] from unreadable text, so a caller that needs nullopt for a missing list must test
    // the text itself.
    if (!element.is_string()) return {};
    names.push_back(element.get<std::string>());
  }
  return names;
}

int stats_port_of(std::string_view config_text) {
  const Json doc = Json::parse(config_text, nullptr, false);
  if (!doc.is_object()) return kDefaultStatsPort;
  auto inbounds = doc.find("inbounds");
  if (inbounds == doc.end() || !inbounds->is_array()) return kDefaultStatsPort;
  for (const Json& inbound : *inbounds) {
    if (!inbound.is_object()) continue;
    auto tag = inbound.find("tag");
    if (tag == inbound.end() || *tag != "api") continue;
    auto port = inbound.find("port");
    if (port != inbound.end() && port->is_number_integer()) {
      // Read as 64 bits before narrowing: 4294977381 fails the range check, where a direct cut to
      // 32 bits would turn it into 10085.
      auto value = port->get<std::int64_t>();
      if (value > 0 && value < 65536) return static_cast<int>(value);
    }
    // The first inbound tagged "api" settles the answer; a port that is missing, not an integer or
    // out of range does not lead to a search for another one.
    return kDefaultStatsPort;
  }
  return kDefaultStatsPort;
}

}  // namespace velmora
