#include "operations/relay_access.hpp"

#include "security/secrets.hpp"

namespace velmora {

SshTarget RelayAccess::target_for(const Server& server) const {
  return SshTarget{server.ip, static_cast<int>(server.ssh_port), server.ssh_user,
                   security::unseal(settings_.ENCRYPTION_KEY, server.ssh_password)};
}

}  // namespace velmora
