#pragma once
// A node's deployment on a relay server: opening the firewall and the
// deployment script. One SSH connection per call. Blocking: run on the
// remote-I/O pool (RelayAccess::run).
//
// Failures throw DeployError whose text is the one the operator sees after
// the route's own prefix: "部署脚本执行失败: " + the script's error output;
// the control of a deployed node (operations/node_control) throws it with
// "重启失败: ...", "停止失败: ...", "升级失败: ...", "恢复失败: ...".
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "config/settings.hpp"
#include "remote/ssh_service.hpp"

namespace velmora {

class DeployError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FirewallOutcome {
  bool success = false;
  std::string message;  // the script's output on success, its error output otherwise
};

class DeployService {
 public:
  // Takes the installer's URL and digest from `settings`.
  DeployService(const SSHService& ssh, const Settings& settings);

  FirewallOutcome open_firewall_port(const SshTarget& target, int port) const;

  // Installs Xray when missing, writes the configuration and the unit,
  // starts the service and checks that it stays active (300 s in all).
  void deploy_to_server(const SshTarget& target, std::int64_t node_id, int port,
                        const std::string& config_text) const;

 private:
  const SSHService& ssh_;
  std::string installer_url_;
  std::string installer_sha256_;
};

}  // namespace velmora
