/*
 * Turns an initialisation step into the shell text to run, and the result of a run back into
 * values for the panel; it opens no connection itself. A step selects a template, whose slots are
 * filled from the settings, the target and the caller's arguments. One table supplies the names of
 * each step and the lookup from a name back to the step. After a run, init_result words the
 * outcome of a step, while parse_server_info_output reads what the script from info_script
 * printed.
 */
#include "remote/server_init_service.hpp"

#include <array>

#include "remote/server_init_scripts.hpp"
#include "remote/shell_script.hpp"
#include "remote/xray_installer.hpp"

namespace velmora {
namespace {

struct StepInfo {
  InitStep step;
  std::string_view member, value, display;
};

// The rows must stand in the order of the InitStep enumerators, because info() uses the
// enumerator's number as the index. A new step needs its row at the same position and a larger
// array size.
constexpr std::array<StepInfo, 8> kSteps{{
    {InitStep::UPDATE_SYSTEM, "UPDATE_SYSTEM", "update_system", "更新系统"},
    {InitStep::INSTALL_TOOLS, "INSTALL_TOOLS", "install_tools", "安装常用工具"},
    {InitStep::SET_TIMEZONE, "SET_TIMEZONE", "set_timezone", "设置时区"},
    {InitStep::ENABLE_BBR, "ENABLE_BBR", "enable_bbr", "启用BBR加速"},
    {InitStep::OPTIMIZE_KERNEL, "OPTIMIZE_KERNEL", "optimize_kernel", "优化内核参数"},
    {InitStep::SETUP_FIREWALL, "SETUP_FIREWALL", "setup_firewall", "配置防火墙"},
    {InitStep::SECURE_SSH, "SECURE_SSH", "secure_ssh", "SSH安全配置"},
    {InitStep::INSTALL_XRAY, "INSTALL_XRAY", "install_xray", "安装Xray"},
}};

const StepInfo& info(InitStep s) { return kSteps[static_cast<std::size_t>(s)]; }

// The first `n` characters (not bytes) of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character. The cut
    // falls on the start of character n + 1, so no character is split: with n = 1, "失败" (six
    // bytes) gives its first three.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

bool moves_ssh_port(std::optional<int> new_ssh_port) { return new_ssh_port && *new_ssh_port != 0; }

std::string_view init_step_value(InitStep s) { return info(s).value; }
std::string_view init_step_member(InitStep s) { return info(s).member; }
std::string_view init_step_display_name(InitStep s) { return info(s).display; }

// Compares exactly, including case, and only with the lower-case value: "enable_bbr" is found,
// "ENABLE_BBR" is not.
std::optional<InitStep> init_step_from_value(std::string_view value) {
  for (const StepInfo& i : kSteps)
    if (i.value == value) return i.step;
  return std::nullopt;
}

const std::vector<InitStep>& default_init_steps() {
  // SETUP_FIREWALL and SECURE_SSH are left out, so they run only when asked for by name. The
  // system update stays first because the tools step installs from the package index it refreshes.
  static const std::vector<InitStep> steps{InitStep::UPDATE_SYSTEM, InitStep::INSTALL_TOOLS, InitStep::SET_TIMEZONE,
                                           InitStep::ENABLE_BBR,    InitStep::OPTIMIZE_KERNEL, InitStep::INSTALL_XRAY};
  return steps;
}

std::string ServerInitService::step_script(InitStep step, const SshTarget& target, std::optional<int> new_ssh_port,
                                           const std::string& timezone) const {
  using namespace init_scripts;
  switch (step) {
    case InitStep::UPDATE_SYSTEM:
      return kUpdateSystem;
    case InitStep::INSTALL_TOOLS:
      return kInstallTools;
    case InitStep::SET_TIMEZONE:
      // Both values become words of a shell command, so each is quoted here; the template adds no
      // quotes of its own.
      return render_script(kSetTimezone,
                           {{"TIMEZONE", shell_quote(timezone)}, {"NTP_SERVER", shell_quote(settings_.NTP_SERVER)}});
    case InitStep::ENABLE_BBR:
      return kEnableBbr;
    case InitStep::OPTIMIZE_KERNEL:
      return kOptimizeKernel;
    case InitStep::SETUP_FIREWALL: {
      // Port 22 is already opened by the template's own ssh rule. For 2222 the ufw slot becomes "
      // ufw allow 2222/tcp" with a newline; the indentation and line end belong to the value
      // because the template has the next command right after the slot.
      const bool other_port = target.port != 22;
      const std::string port = std::to_string(target.port);
      return render_script(
          kSetupFirewall,
          {{"EXTRA_UFW", other_port ? "    ufw allow " + port + "/tcp\n" : ""},
           {"EXTRA_FIREWALLD", other_port ? "    firewall-cmd --permanent --add-port=" + port + "/tcp\n" : ""}});
    }
    case InitStep::SECURE_SSH: {
      if (!moves_ssh_port(new_ssh_port)) return render_script(kSecureSsh, {{"PORT_CHANGE", ""}, {"PORT_WARNING", ""}});
      const std::string port = std::to_string(*new_ssh_port);
      // The inner template is rendered first, so the text put into PORT_CHANGE already holds the
      // number and no {{PORT}} is left in it.
      return render_script(kSecureSsh, {{"PORT_CHANGE", render_script(kSecureSshPortChange, {{"PORT", port}})},
                                        {"PORT_WARNING", "echo \"⚠️ SSH端口已修改为: " + port + "\"\n"}});
    }
    case InitStep::INSTALL_XRAY:
      // The slot stands directly before `xray version` in the template, so the installer text has
      // to end with a newline.
      return render_script(kInstallXray, {{"INSTALL_XRAY", checked_xray_install(settings_.XRAY_INSTALL_SCRIPT_URL,
                                                                                settings_.XRAY_INSTALL_SCRIPT_SHA256, "")}});
  }
  // Reached only for a value outside the enumerators. With no default case, a compiler can warn
  // when a new step is not handled above.
  return {};
}

std::string ServerInitService::info_script() const {
  // at() checks the index, so the settings must list at least two services; with fewer this throws
  // before a script is built.
  return render_script(init_scripts::kServerInfo,
                       {{"IP_SERVICE_1", shell_quote(settings_.PUBLIC_IP_SERVICES.at(0))},
                        {"IP_SERVICE_2", shell_quote(settings_.PUBLIC_IP_SERVICES.at(1))}});
}

InitResult init_result(InitStep step, const CommandOutcome& run) {
  InitResult r;
  r.success = run.success;
  r.step = std::string(init_step_display_name(step));
  // Only the message is shortened, counted in characters; `output` carries the whole error text.
  // After a success the error output is not passed on.
  r.message = run.success ? "完成" : "失败: " + first_chars(run.err, 200);
  r.output = run.success ? run.out : run.err;
  return r;
}

std::map<std::string, std::string> parse_server_info_output(std::string_view out) {
  std::map<std::string, std::string> info;
  bool inside = false;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    if (!inside) {
      // Searching within the line, not comparing all of it, finds the marker even with a carriage
      // return or other text beside it. The marker line itself is never parsed.
      inside = line.find("===INFO_START===") != std::string_view::npos;
      continue;
    }
    // If the end marker is missing, for example in output that was cut off, the lines up to the
    // end are still used.
    if (line.find("===INFO_END===") != std::string_view::npos) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Splits at the first colon only: "os:a:b" gives key "os" and value "a:b". A repeated key
    // keeps its last value, and an empty value is stored as an empty string.
    info[std::string(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
  }
  return info;
}

}  // namespace velmora
