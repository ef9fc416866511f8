#pragma once
// The client formats of a node: vless:// share links (node and subscriber
// forms), QR code images, subscription bodies and the Clash document.
// Stateless and free of storage and network access.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/enums.hpp"
#include "storage/models/node.hpp"
#include "storage/models/server.hpp"
#include "storage/models/subscriber.hpp"

namespace velmora {

// A node with the IP address of its relay server (nullopt when the server row is missing).
struct NodeWithServer {
  Node node;
  std::optional<std::string> server_ip;
  std::string tls_domain{};  // a TLS-WS node's domain; empty otherwise
};

// Form encoding of one query key or value: ASCII letters, digits and "_.-~"
// stay, a space becomes "+", every other byte "%XX" (upper-case hex).
std::string form_encode(std::string_view text);

// Percent encoding of a link's name (fragment): ASCII letters, digits and
// "_.-~/" stay, every other byte, the space included, becomes "%XX".
std::string fragment_encode(std::string_view text);

class LinkService {
 public:
  explicit LinkService(std::string default_reality_host);

  // The node link stored at deployment. Reality links carry pbk/sid even when
  // empty and fall back to the default Reality host for sni. For TLS-WS the
  // server name is the node's domain, given as sni and WebSocket host; without
  // one sni falls back to the server address.
  std::string generate_vless_link(std::string_view uuid, std::string_view server_ip, std::int64_t port,
                                  std::string_view node_name, NodeProtocol protocol,
                                  const std::optional<std::string>& reality_public_key,
                                  const std::optional<std::string>& reality_short_id,
                                  const std::optional<std::string>& reality_server_name) const;

  // The subscriber link: Reality parameters, or for a TLS-WS node with its
  // domain (`tls_domain`) the TLS-WS ones; query values form-encoded, the
  // name as written but for control characters. Empty text when node or
  // server is missing.
  std::string generate_subscriber_link(const Subscriber& subscriber, const std::optional<Node>& node,
                                       const std::optional<Server>& server,
                                       std::string_view tls_domain = {}) const;

  // PNG data URL of a node link: level L, 10 px per module, quiet zone 4.
  // Empty text for empty content or on failure.
  static std::string generate_qrcode(std::string_view content);
  // The subscriber variant: level M, 10 px per module, quiet zone 5.
  static std::string generate_subscriber_qrcode(std::string_view content);

  // Standard base64 of the nodes' non-empty share links joined by "\n";
  // empty text when there are none.
  static std::string generate_subscribe_content(const std::vector<Node>& nodes);

  // The Clash YAML document of the nodes that have a share link, one select
  // group holding them all and a single MATCH rule to that group.
  std::string generate_clash_config(const std::vector<NodeWithServer>& nodes,
                                    std::string_view group_name = "TikTok节点") const;

  // The sing-box document (JSON) of the nodes that have a share link: one
  // vless outbound each (tags made unique), a urltest outbound over them
  // and a selector, the group, which offers it first and is the route's
  // final outbound; a tun inbound, so that the phone and desktop clients
  // can use it as it is.
  std::string generate_singbox_config(const std::vector<NodeWithServer>& nodes,
                                      std::string_view group_name = "TikTok节点") const;

  const std::string& default_reality_host() const { return default_reality_host_; }

 private:
  // Host part of a Reality target ("host:port"), or the default host when the
  // target is missing or empty.
  std::string reality_host(const std::optional<std::string>& reality_dest) const;

  std::string default_reality_host_;
};

}  // namespace velmora
