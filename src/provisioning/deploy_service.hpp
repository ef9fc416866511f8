#pragma once
// A node's deployment on a relay server: the firewall script and the
// deployment script (node_scripts.hpp), run over the deployment's one
// connection (operations/node_control).
//
// Failures throw DeployError whose text is the one the operator sees after
// the route's own prefix: "部署脚本执行失败: " + the script's error output;
// the control of a deployed node (operations/node_control) throws it with
// "重启失败: ...", "停止失败: ...", "升级失败: ...", "恢复失败: ...".
#include <stdexcept>

namespace velmora {

class DeployError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kFirewallLimit = 60;
// Installing Xray when missing, writing the configuration and the unit,
// starting the service and checking that it stays active.
inline constexpr int kDeployLimit = 300;

}  // namespace velmora
