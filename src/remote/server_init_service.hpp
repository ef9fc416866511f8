#pragma once
// Prepares a freshly rented relay server, one script per step, and reads a
// short summary of its system. Blocking: run it off the event loop.
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "remote/ssh_service.hpp"

namespace velmora {

enum class InitStep { UPDATE_SYSTEM, INSTALL_TOOLS, SET_TIMEZONE, ENABLE_BBR, OPTIMIZE_KERNEL, SETUP_FIREWALL, SECURE_SSH, INSTALL_XRAY };

std::string_view init_step_value(InitStep s);         // "update_system"
std::string_view init_step_member(InitStep s);        // "UPDATE_SYSTEM"
std::string_view init_step_display_name(InitStep s);  // "更新系统"
std::optional<InitStep> init_step_from_value(std::string_view value);
// The six steps run when none are asked for, in this order.
const std::vector<InitStep>& default_init_steps();

struct InitResult {
  bool success = false;
  std::string step;     // display name
  std::string message;  // "完成" or "失败: " + the first 200 characters of the error output
  std::string output;
};

class ServerInitService {
 public:
  ServerInitService(const SSHService& ssh, const Settings& settings) : ssh_(ssh), settings_(settings) {}

  // Runs `steps` one after another; a failed step never stops the run. After
  // SECURE_SSH moved the daemon to `new_ssh_port`, later steps connect there.
  // Each step's start and outcome are a line on `console`.
  std::vector<InitResult> init_server(SshTarget target, const std::vector<InitStep>& steps,
                                      std::optional<int> new_ssh_port, const std::string& timezone,
                                      std::ostream& console = std::cout) const;
  // The summary keys (hostname, os, kernel, ...), or {"error": text} when the
  // script could not run.
  std::map<std::string, std::string> get_server_info(const SshTarget& target) const;

  InitResult _execute_step(const SshTarget& target, InitStep step, std::optional<int> new_ssh_port,
                           const std::string& timezone) const;
  // The script of one step, as it is sent to the server.
  std::string step_script(InitStep step, const SshTarget& target, std::optional<int> new_ssh_port,
                          const std::string& timezone) const;
  std::string info_script() const;

 private:
  const SSHService& ssh_;
  const Settings& settings_;
};

// The summary lines between the ===INFO_START=== and ===INFO_END=== markers.
std::map<std::string, std::string> parse_server_info_output(std::string_view out);

}  // namespace velmora
