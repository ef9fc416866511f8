#pragma once
// The Xray server document of a node, and the stored texts that go with it.
// Pure: no storage, no network; callers load the values and pass them in.
//
// A document is `nlohmann::ordered_json` (member order is part of the
// format); config_text() gives the one text form used on the relay server
// and in the node's stored copy.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/enums.hpp"
#include "security/secret.hpp"

namespace velmora {

// The statistics interface port of nodes deployed before each node had its
// own, and the usual value for a server's first node.
inline constexpr int kDefaultStatsPort = 10085;
inline constexpr std::string_view kVisionFlow = "xtls-rprx-vision";

// One element of the client inbound's `clients`: members written in this
// order, the absent ones left out.
struct XrayClient {
  std::string id{};
  std::optional<std::string> email{};
  std::optional<std::string> flow{};
  bool operator==(const XrayClient&) const = default;
};

// The SOCKS5 exit of a node. The document names `users` only when both the
// user and the password are present and non-empty.
struct ExitProxy {
  std::string ip{};
  int port = 0;
  std::optional<std::string> user{};
  std::optional<ClearSecret> password{};
};

// Everything the deployment (and the upgrade) decides for one node.
//   SingleClientConfig{.uuid = ..., .listen_port = 443, .protocol = ...,
//                      .exit = {...}, .private_key = ClearSecret(key), ...}
struct SingleClientConfig {
  std::string uuid{};
  int listen_port = 0;
  NodeProtocol protocol = NodeProtocol::VLESS_REALITY;  // anything else: TLS over WebSocket
  ExitProxy exit{};
  ClearSecret private_key{};                // Reality only
  std::string short_id{};                   // Reality only
  std::string reality_dest{};               // used as given, even empty
  std::vector<std::string> server_names{};  // used as given, even empty
  int stats_port = kDefaultStatsPort;
  std::string tls_domain{};                 // TLS-WS only: the node's domain and its certificate
};

// The document of a node with one client: the node's own UUID, with the
// Vision flow in the Reality form and alone in the TLS-WS form. The TLS-WS
// form names the domain's certificate files (tlsSettings, after wsSettings);
// without a domain it has no certificate settings.
nlohmann::ordered_json single_client_config(const SingleClientConfig& node);

// Where a relay server keeps the certificate of `domain` (the ACME client's
// own folder for it); the node's service reads them.
std::string tls_certificate_file(std::string_view domain);
std::string tls_key_file(std::string_view domain);

// What a push of a node's subscribers takes from storage, already loaded
// (and decrypted). The document has the Reality form, except for a TLS-WS
// node with a domain: that keeps its TLS-WS form (clients without a flow).
struct MultiClientConfig {
  NodeProtocol protocol = NodeProtocol::VLESS_REALITY;
  std::string tls_domain{};
  std::vector<XrayClient> clients{};  // see node_clients()
  int listen_port = 0;
  ExitProxy exit{};
  ClearSecret private_key{};
  std::string short_id{};
  std::string reality_dest{};  // empty: `default_reality_host` + ":443"
  // nullopt when the node has no stored list (empty text): the host part of
  // the target, before its first ":". A stored empty list stays empty, as
  // the deployment wrote it.
  std::optional<std::vector<std::string>> server_names{};
  int stats_port = kDefaultStatsPort;
};

nlohmann::ordered_json multi_client_config(const MultiClientConfig& node, std::string_view default_reality_host);

// An enabled, active subscriber of a node, as far as the document needs it.
struct ActiveSubscriber {
  std::int64_t id = 0;
  std::string uuid{};
};

// The clients of a push: the node's own UUID as "node_<node id>@default",
// then one per subscriber, in the given order, with e-mail
// "sub_<subscriber id>@node_<node id>". Every entry has the Vision flow.
std::vector<XrayClient> node_clients(std::int64_t node_id, std::string_view node_uuid,
                                     const std::vector<ActiveSubscriber>& subscribers);

// The text form: two-space indent, ": " after keys, every character outside
// ASCII as a lower-case \uXXXX escape (surrogate pairs above U+FFFF), empty
// containers as {} / [], and no line feed after the closing brace. Bytes
// that are not UTF-8 are written as U+FFFD instead of failing.
std::string config_text(const nlohmann::ordered_json& document);

// The stored form of a server-name list: a JSON array with ", " between
// elements and non-ASCII escaped, e.g. ["a.com", "b.com"] or [].
std::string server_names_text(const std::vector<std::string>& names);

// The stored form read back. Anything but a JSON array of strings (empty
// text included) gives an empty list.
std::vector<std::string> parse_server_names(std::string_view text);

// The port of the inbound tagged "api" in a stored document; the default
// port when the text is empty, not JSON or has no such inbound, as with
// nodes deployed before ports were per node.
int stats_port_of(std::string_view config_text);

}  // namespace velmora
