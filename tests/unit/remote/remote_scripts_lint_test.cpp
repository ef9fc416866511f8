// The scripts the panel runs on relay servers, as rendered, pass shellcheck:
// quoting slips, unset variables and the like are caught here, not on a
// customer's server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "provisioning/certificate_scripts.hpp"
#include "provisioning/node_scripts.hpp"
#include "support/temp_dir.hpp"
#include "traffic/traffic_scripts.hpp"

namespace velmora {
namespace {

// shellcheck's findings for `script` at `severity` and above; empty when clean.
std::string findings(const std::string& script, const std::string& severity) {
  test::TempDir dir;
  test::write_file(dir.path() / "script.sh", script);
  const std::string report = (dir.path() / "report.txt").string();
  const std::string command = "shellcheck --shell=bash --severity=" + severity + " " +
                              (dir.path() / "script.sh").string() + " > " + report + " 2>&1";
  if (std::system(command.c_str()) == 0) return "";
  return test::read_file(report);
}

TEST(RemoteScripts, PassShellcheck) {
  if (std::system("command -v shellcheck > /dev/null") != 0) GTEST_SKIP() << "shellcheck is not installed";
  const std::string config = "{\n  \"log\": {\"loglevel\": \"warning\"}\n}\n";
  const std::vector<std::pair<std::string, std::string>> ours = {
      {"statistics", traffic_scripts::server_stats_script({{7, 10085}, {12, 10092}})},
      {"reset", traffic_scripts::reset_script(10085)},
      {"diagnosis", traffic_scripts::diagnosis_script(7, 10085)},
      {"firewall", node_scripts::firewall_script(443)},
      {"deployment", node_scripts::deploy_script(7, 443, config, node_scripts::unit_file(7),
                                                 "https://example.invalid/install.sh", std::string(64, 'a'))},
      {"upgrade", node_scripts::upgrade_script(7, config, 10085)},
      {"restore", node_scripts::restore_script(7)},
      {"push", "#!/bin/bash\n" + node_scripts::push_command(7, config)},
      {"certificate", certificate_scripts::ensure_script("relay.example.com", "https://acme.invalid/dir", "ops@example.com")},
  };
  for (const auto& [name, script] : ours) EXPECT_EQ(findings(script, "warning"), "") << name;
}

}  // namespace
}  // namespace velmora
