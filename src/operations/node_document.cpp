#include "operations/node_document.hpp"

#include "operations/node_control.hpp"
#include "security/secrets.hpp"

namespace velmora::operations {
namespace {

ClearSecret stored_secret(const Settings& settings, const SealedSecret& sealed) {
  return security::unseal_or_stored(settings.ENCRYPTION_KEY, sealed);
}

// The document names a user only with a non-empty user and password.
ExitProxy stored_exit(const Settings& settings, const Socks5Proxy& proxy) {
  ExitProxy exit{proxy.ip, static_cast<int>(proxy.port), proxy.username, std::nullopt};
  if (proxy.password && !proxy.password->empty()) exit.password = stored_secret(settings, *proxy.password);
  return exit;
}

ClearSecret stored_private_key(const Settings& settings, const Node& node) {
  return node.reality_private_key ? stored_secret(settings, *node.reality_private_key) : ClearSecret();
}

}  // namespace

SingleClientConfig stored_single_client(Database& db, const Settings& settings, const Node& node,
                                        const Socks5Proxy& proxy) {
  std::vector<std::string> names = parse_server_names(node.reality_server_names.value_or(""));
  if (!node.reality_server_names || node.reality_server_names->empty()) names = {settings.DEFAULT_REALITY_HOST};
  return {
      .uuid = node.uuid,
      .listen_port = static_cast<int>(node.listen_port),
      .protocol = node.protocol,
      .exit = stored_exit(settings, proxy),
      .private_key = stored_private_key(settings, node),
      .short_id = node.reality_short_id.value_or(""),
      .reality_dest = node.reality_dest.value_or(""),
      .server_names = names,
      .stats_port = stats_port_of_node(settings, node),
      .tls_domain = tls_domain_of_node(db, node),
  };
}

MultiClientConfig stored_multi_client(Database& db, const Settings& settings, const Node& node,
                                      const Socks5Proxy& proxy, std::vector<XrayClient> clients) {
  std::optional<std::vector<std::string>> server_names;
  if (node.reality_server_names && !node.reality_server_names->empty())
    server_names = parse_server_names(*node.reality_server_names);
  return {
      .protocol = node.protocol,
      .tls_domain = tls_domain_of_node(db, node),
      .clients = std::move(clients),
      .listen_port = static_cast<int>(node.listen_port),
      .exit = stored_exit(settings, proxy),
      .private_key = stored_private_key(settings, node),
      .short_id = node.reality_short_id.value_or(""),
      .reality_dest = node.reality_dest.value_or(""),
      .server_names = server_names,
      .stats_port = stats_port_of_node(settings, node),
  };
}

}  // namespace velmora::operations
