#include "operations/relay_access.hpp"

#include "security/secrets.hpp"

namespace velmora {

SshTarget RelayAccess::target_for(const Server& server) const {
  return SshTarget{server.ip, static_cast<int>(server.ssh_port), server.ssh_user,
                   security::unseal(settings_.ENCRYPTION_KEY, server.ssh_password)};
}

SshTarget RelayAccess::legacy_target_for(const Server& server) const {
  SshTarget t = target_for(server);
  t.password = security::unseal_or_stored(settings_.ENCRYPTION_KEY, server.ssh_password);
  return t;
}

}  // namespace velmora
