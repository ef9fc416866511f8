#pragma once
// Preparing a freshly rented relay server, one script per step, and a short
// summary of its system: the scripts to run there and what their runs mean.
// operations/server_checks runs them.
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

// Whether SECURE_SSH is asked to move the daemon to `new_ssh_port` (0 leaves
// it where it is).
bool moves_ssh_port(std::optional<int> new_ssh_port);

// A step may update every package of the system.
inline constexpr int kInitStepLimit = 600;
inline constexpr int kServerInfoLimit = 60;

struct InitResult {
  bool success = false;
  std::string step;     // display name
  std::string message;  // "完成" or "失败: " + the first 200 characters of the error output
  std::string output;
};

// What the run of a step's script means.
InitResult init_result(InitStep step, const CommandOutcome& run);

class ServerInitService {
 public:
  explicit ServerInitService(const Settings& settings) : settings_(settings) {}

  // The script of one step, as it is sent to the server at `target`.
  std::string step_script(InitStep step, const SshTarget& target, std::optional<int> new_ssh_port,
                          const std::string& timezone) const;
  // Prints the summary between markers (parse_server_info_output).
  std::string info_script() const;

 private:
  const Settings& settings_;
};

// The summary lines between the ===INFO_START=== and ===INFO_END=== markers:
// hostname, os, kernel, ...
std::map<std::string, std::string> parse_server_info_output(std::string_view out);

}  // namespace velmora
