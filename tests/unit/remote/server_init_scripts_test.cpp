// The initialisation scripts as text, and the summary parser. The scripts
// also run for real against the relay simulator in the servers API tests.
#include <gtest/gtest.h>

#include "provisioning/ports.hpp"
#include "remote/server_init_service.hpp"
#include "remote/shell_script.hpp"

namespace velmora {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The tests change settings and target after the service has been built and expect the next script
// to show it, so the service has to see the live settings. settings is declared before service
// because members are initialised in that order.
struct ScriptsTest : ::testing::Test {
  Settings settings;
  ServerInitService service{settings};
  SshTarget target{"192.0.2.1", 22, "root", ClearSecret("pw")};
  std::string script(InitStep s, std::optional<int> port = std::nullopt, const std::string& tz = "Asia/Shanghai") {
    return service.step_script(s, target, port, tz);
  }
};

TEST_F(ScriptsTest, EveryStepStartsWithItsTitle) {
  // Steps are reached by their numeric values 0 to 7, so a step added beyond them is tested only
  // once this bound is raised.
  for (int i = 0; i < 8; ++i) {
    auto step = static_cast<InitStep>(i);
    std::string s = script(step);
    std::string head = "#!/bin/bash\necho \"========== " + std::string(init_step_display_name(step)) + " ==========\"\n";
    EXPECT_EQ(s.rfind(head, 0), 0u) << init_step_member(step);
    // Opening braces left in the text would be a placeholder that was not filled in.
    EXPECT_FALSE(contains(s, "{{")) << init_step_member(step);
  }
  std::vector<std::string> names;
  for (InitStep s : default_init_steps()) names.emplace_back(init_step_value(s));
  // The order is compared too, as it is the sequence the steps are listed in. secure_ssh is not
  // among the defaults.
  EXPECT_EQ(names, (std::vector<std::string>{"update_system", "install_tools", "set_timezone", "enable_bbr",
                                             "optimize_kernel", "install_xray"}));
  EXPECT_EQ(init_step_from_value("secure_ssh"), InitStep::SECURE_SSH);
  // The lookup is case-sensitive: the enumerator's spelling is not a valid value.
  EXPECT_FALSE(init_step_from_value("SECURE_SSH"));
}

TEST_F(ScriptsTest, TimeZoneIsOneQuotedWord) {
  settings.NTP_SERVER = "ntp.example";
  std::string s = script(InitStep::SET_TIMEZONE, std::nullopt, "Asia/Shang hai'; rm -rf / $(id)");
  // Inside single quotes a quote is written as '\'': close, escaped quote, reopen. Everything
  // after it, the rm and the $(id), thus stays plain text of one argument.
  EXPECT_TRUE(contains(s, "timedatectl set-timezone 'Asia/Shang hai'\\''; rm -rf / $(id)'\n"));
  // The zone stands in single quotes directly after the double-quoted text. Inside the double
  // quotes, $(id) would be executed.
  EXPECT_TRUE(contains(s, "echo \"✓ 时区设置完成: \"'Asia/Shang hai'\\''; rm -rf / $(id)'\n"));
  EXPECT_TRUE(contains(s, "ntpdate 'ntp.example' || true"));
}

TEST_F(ScriptsTest, SshPortChangeOnlyWithANewPort) {
  std::string plain = script(InitStep::SECURE_SSH);
  EXPECT_FALSE(contains(plain, "Port"));
  EXPECT_FALSE(contains(plain, "⚠️"));
  EXPECT_TRUE(contains(plain, "sed -i 's/PermitRootLogin.*/PermitRootLogin yes/' /etc/ssh/sshd_config\n"));
  EXPECT_TRUE(contains(plain, "systemctl restart sshd\necho \"✓ SSH安全配置完成\"\n"));
  // Port 0 counts as no port: the script is identical to the one without a change.
  EXPECT_EQ(script(InitStep::SECURE_SSH, 0), plain);

  std::string moved = script(InitStep::SECURE_SSH, 2222);
  // The pattern covers both a commented and an active line, so "#Port 22" becomes "Port 2222". The
  // ^ keeps it from matching option names that merely contain the word.
  EXPECT_TRUE(contains(moved, "sed -i 's/^#*Port.*/Port 2222/' /etc/ssh/sshd_config\n"));
  EXPECT_TRUE(contains(moved, "ufw allow 2222/tcp"));
  EXPECT_TRUE(contains(moved, "firewall-cmd --permanent --add-port=2222/tcp"));
  const std::string warning = "echo \"⚠️ SSH端口已修改为: 2222\"\n";
  // The tail is compared, not just searched for, so the warning must be the last thing the script
  // prints.
  EXPECT_EQ(moved.substr(moved.size() - warning.size()), warning);
}

TEST_F(ScriptsTest, FirewallKeepsThePanelsOwnSshPortOpen) {
  std::string standard = script(InitStep::SETUP_FIREWALL);
  EXPECT_FALSE(contains(standard, "2200"));
  // The ssh service rule stands for the standard port, so a panel connecting on 2200 needs a rule
  // of its own, or the firewall would shut it out.
  target.port = 2200;
  std::string other = script(InitStep::SETUP_FIREWALL);
  EXPECT_TRUE(contains(other, "    ufw allow ssh\n    ufw allow 2200/tcp\n    ufw allow 80/tcp\n"));
  EXPECT_TRUE(contains(other, "--add-service=ssh\n    firewall-cmd --permanent --add-port=2200/tcp\n"));
}

TEST_F(ScriptsTest, InstallerIsCheckedBeforeItRuns) {
  settings.XRAY_INSTALL_SCRIPT_URL = "http://127.0.0.1:1/install release.sh";
  settings.XRAY_INSTALL_SCRIPT_SHA256 = std::string(64, 'a');
  std::string s = script(InitStep::INSTALL_XRAY);
  // The space in the URL shows the quoting at work: unquoted, curl would get two arguments.
  EXPECT_TRUE(contains(s, "curl -fsSL -o \"$installer\" 'http://127.0.0.1:1/install release.sh'"));
  EXPECT_TRUE(contains(s, "[ \"$digest\" != '" + std::string(64, 'a') + "' ]"));
  // Compares positions in the text: the digest has to be computed before the installer is run.
  EXPECT_LT(s.find("sha256sum"), s.find("bash \"$installer\" install"));
}

TEST(ServerInfo, ParsesTheLinesBetweenTheMarkers) {
  // Lines are split at the first colon, which keeps 2001:db8::1 whole. Values are trimmed, a line
  // without a colon is skipped, and of the two cpu lines the later wins.
  auto info = parse_server_info_output(
      "noise: before\n===INFO_START===\nhostname: relay-1 \nos:Debian GNU/Linux 12 (bookworm)\nno colon here\n"
      "ip:2001:db8::1\ncpu:2 cores\ncpu:4 cores\n===INFO_END===\nafter:ignored\n");
  EXPECT_EQ(info, (std::map<std::string, std::string>{{"hostname", "relay-1"},
                                                      {"os", "Debian GNU/Linux 12 (bookworm)"},
                                                      {"ip", "2001:db8::1"},
                                                      {"cpu", "4 cores"}}));
  // Without the markers nothing is parsed, even from a well-formed line.
  EXPECT_TRUE(parse_server_info_output("hostname:x\n").empty());
}

TEST(Ports, ChoosingAFreePort) {
  EXPECT_EQ(choose_free_port({}, 443), 443);
  // The wanted port wins if it is free. Here 8080 is taken, so the choice falls to 443, the first
  // of the preferred ports; with 443 and 8443 taken it is 2053.
  EXPECT_EQ(choose_free_port({22, 8080}, 8080), 443);
  EXPECT_EQ(choose_free_port({443, 8443}, 443), 2053);
  std::vector<int> all_preferred{443, 2053, 2083, 2087, 2096, 8443};
  EXPECT_EQ(choose_free_port(all_preferred, 443), 10000);
  std::vector<int> everything(all_preferred);
  // Fills 10000 to 59999, the fallback range. Ports from 60000 up are still free, yet no port is
  // returned, so the search ends before them.
  for (int p = 10000; p < 60000; ++p) everything.push_back(p);
  std::sort(everything.begin(), everything.end());
  EXPECT_FALSE(choose_free_port(everything, 443));
}

TEST(ShellScript, RenderingAndQuoting) {
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(render_script("a {{X}} b {{Y}}", {{"X", "1"}, {"Y", "2"}}), "a 1 b 2");
  // A placeholder without a value throws, so a half-filled script cannot reach a server.
  EXPECT_THROW(render_script("{{MISSING}}", {}), std::logic_error);
}

}  // namespace
}  // namespace velmora
