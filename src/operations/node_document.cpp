/*
 * Turns a stored node and its exit proxy into the inputs of an Xray document, once for a single
 * client and once for a given client list. Both builders open the sealed proxy password and
 * Reality key on the way, and both take the statistics port from the document stored with the
 * node. That port goes through one process-wide cache behind a mutex, so building twice from the
 * same stored document normally decrypts and parses it once.
 */
#include "operations/node_document.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "operations/node_control.hpp"
#include "security/secrets.hpp"

namespace velmora::operations {
namespace {

ClearSecret stored_secret(const Settings& settings, const SealedSecret& sealed) {
  return security::unseal(settings.ENCRYPTION_KEY, sealed);
}

// The document names a user only with a non-empty user and password.
ExitProxy stored_exit(const Settings& settings, const Socks5Proxy& proxy) {
  ExitProxy exit{proxy.ip, static_cast<int>(proxy.port), proxy.username, std::nullopt};
  // An empty stored password counts as none: nothing is unsealed and the exit keeps nullopt.
  if (proxy.password && !proxy.password->empty()) exit.password = stored_secret(settings, *proxy.password);
  return exit;
}

ClearSecret stored_private_key(const Settings& settings, const Node& node) {
  // A node without a stored key gets an empty secret instead of an error, so both builders can
  // call this for any node.
  return node.reality_private_key ? stored_secret(settings, *node.reality_private_key) : ClearSecret();
}

// The ports of the documents read lately, by node id, with the document's
// hash (a new document of the node replaces its entry). Emptied when full.
class StatsPortCache {
 public:
  std::optional<int> find(std::int64_t node_id, std::size_t document) {
    std::lock_guard lock(mutex_);
    auto it = ports_.find(node_id);
    // The id alone is not enough: an entry made from an earlier document of the node is a miss,
    // and the add() that follows overwrites it.
    if (it == ports_.end() || it->second.first != document) return std::nullopt;
    return it->second.second;
  }
  void add(std::int64_t node_id, std::size_t document, int port) {
    std::lock_guard lock(mutex_);
    // Tested before the insert, so the map never grows past the limit. Dropping everything costs
    // only a fresh read of each document.
    if (ports_.size() >= kMaxEntries) ports_.clear();
    ports_[node_id] = {document, port};
  }

 private:
  static constexpr std::size_t kMaxEntries = 20'000;
  std::mutex mutex_;
  std::unordered_map<std::int64_t, std::pair<std::size_t, int>> ports_;
};

StatsPortCache& stats_ports() {
  // Built on the first call and shared by all callers until the process ends.
  static StatsPortCache cache;
  return cache;
}

}  // namespace

int stats_port_of_node(const Settings& settings, const Node& node) {
  if (!node.config_json) return kDefaultStatsPort;
  // The hash is taken over the sealed text, so a hit needs no decryption. A document sealed again
  // hashes differently and is parsed again.
  const std::size_t document = std::hash<std::string>{}(node.config_json->token());
  if (const std::optional<int> known = stats_ports().find(node.id, document)) return *known;
  // Runs without the cache's lock. Two callers that miss together both parse, and the second add()
  // stores the same port again.
  const int port = stats_port_of(stored_secret(settings, *node.config_json).reveal());
  stats_ports().add(node.id, document, port);
  return port;
}

SingleClientConfig stored_single_client(Database& db, const Settings& settings, const Node& node,
                                        const Socks5Proxy& proxy) {
  std::vector<std::string> names = parse_server_names(node.reality_server_names.value_or(""));
  // Replaces whatever the parser made of an absent or empty list, so the default does not depend
  // on how it treats empty text.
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
  // Unlike the single-client builder, an absent or empty list stays nullopt here and no default
  // host is filled in.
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
