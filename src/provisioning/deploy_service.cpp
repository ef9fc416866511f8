/*
 * Runs the node scripts over SSH under a time limit, reporting a firewall failure as a value and a
 * deployment failure as an exception.
 */
#include "provisioning/deploy_service.hpp"

#include "provisioning/node_scripts.hpp"

namespace velmora {
namespace {

constexpr int kFirewallLimit = 60;
constexpr int kDeployLimit = 300;

void check(const CommandOutcome& run, const char* prefix) {
  if (!run.success) throw DeployError(prefix + run.err);
}

}  // namespace

DeployService::DeployService(const SSHService& ssh, const Settings& settings)
    : ssh_(ssh),
      installer_url_(settings.XRAY_INSTALL_SCRIPT_URL),
      installer_sha256_(settings.XRAY_INSTALL_SCRIPT_SHA256) {}

// Never turns a failed run into a DeployError: the caller gets the flag and the matching output,
// and decides whether to go on.
FirewallOutcome DeployService::open_firewall_port(const SshTarget& target, int port) const {
  const CommandOutcome run = ssh_.execute_script(target, node_scripts::firewall_script(port), kFirewallLimit);
  return {run.success, run.success ? run.out : run.err};
}

void DeployService::deploy_to_server(const SshTarget& target, std::int64_t node_id, int port,
                                     const std::string& config_text) const {
  // The unit text is built from the same node id as the script, so the service starts the
  // configuration file written beside it.
  const std::string script = node_scripts::deploy_script(node_id, port, config_text, node_scripts::unit_file(node_id),
                                                         installer_url_, installer_sha256_);
  check(ssh_.execute_script(target, script, kDeployLimit), "部署脚本执行失败: ");
}

}  // namespace velmora
