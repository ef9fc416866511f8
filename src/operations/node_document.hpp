#pragma once
// A deployed node's Xray document rebuilt from storage: for the upgrade (the
// node's own client) and for the push of its subscribers. One rule for the
// secrets in it: a stored secret that does not decrypt (an older version
// kept it in the clear) is used as it is stored.
#include <vector>

#include "config/settings.hpp"
#include "provisioning/xray_config.hpp"
#include "storage/database.hpp"
#include "storage/models/node.hpp"
#include "storage/models/socks5.hpp"

namespace velmora::operations {

// The node's statistics port, from its stored document (10085 for nodes
// deployed before each node had its own). Each document is opened and
// parsed once: a small cache, by node id and document, of bounded size.
int stats_port_of_node(const Settings& settings, const Node& node);

// The upgrade's inputs: a node without a stored server-name list gets the
// default Reality host.
SingleClientConfig stored_single_client(Database& db, const Settings& settings, const Node& node,
                                        const Socks5Proxy& proxy);

// The push's inputs with `clients` (see node_clients()).
MultiClientConfig stored_multi_client(Database& db, const Settings& settings, const Node& node,
                                      const Socks5Proxy& proxy, std::vector<XrayClient> clients);

}  // namespace velmora::operations
