/*
 * Builds SSH targets and links from stored servers, and keeps one link per server id for a fleet
 * operation.
 */
#include "operations/relay_access.hpp"

#include "security/secrets.hpp"

namespace velmora {

SshTarget RelayAccess::target_for(const Server& server) const {
  return SshTarget{server.ip, static_cast<int>(server.ssh_port), server.ssh_user,
                   security::unseal(settings_.ENCRYPTION_KEY, server.ssh_password)};
}

std::unique_ptr<ServerLink> RelayAccess::link(const Server& server) { return link(target_for(server)); }

std::unique_ptr<ServerLink> RelayAccess::link(SshTarget target) {
  return std::make_unique<ServerLink>(ssh_, remote_io_, std::move(target));
}

ServerLink& FleetLinks::to(const Server& server) {
  // A new id gets a null entry, filled just below; the returned reference is valid until close()
  // or the end of the FleetLinks.
  std::unique_ptr<ServerLink>& link = links_[server.id];
  if (!link) link = relay_.link(server);
  return *link;
}

}  // namespace velmora
