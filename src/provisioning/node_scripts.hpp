#pragma once
// What the panel runs on a relay server for one node: the unit file, the
// firewall, deployment, upgrade, restore and push scripts, and the control
// commands. Templates rendered with render_script(); the only values put in
// are node ids and ports, names derived from them, the installer URL and
// digest as quoted words, and texts inside here-documents with a quoted
// delimiter (so the shell expands nothing in them).
//
// Remote layout of node <id>: /etc/xray/config_<id>.json (backups
// config_<id>.json.bak.<YYYYmmddHHMMSS>), unit xray-node-<id> in
// /etc/systemd/system, Xray at /usr/local/bin/xray.
//
// The listening-port discovery commands and their parser are in ports.hpp.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::node_scripts {

// The systemd unit of the node, ending with a line feed.
std::string unit_file(std::int64_t node_id);

// Opens `port` in the first active firewall of ufw, firewalld, iptables
// (with DROP or REJECT rules); always exits 0, its output says what it did.
std::string firewall_script(int port);

// Installs Xray when missing (the installer runs only when its SHA-256
// equals `installer_sha256`; otherwise a reason on stderr and exit 1),
// writes the configuration and the unit, opens the port, starts the service
// and exits non-zero unless it stays active. A here-document text is written
// as a text file: its one trailing line feed, if any, is not doubled.
// Throws std::logic_error when a line of a text equals its delimiter.
std::string deploy_script(std::int64_t node_id, int port, std::string_view config_text, std::string_view unit_text,
                          std::string_view installer_url, std::string_view installer_sha256);

// One command line each.
std::string restart_command(std::int64_t node_id);
std::string stop_command(std::int64_t node_id);

// Backs up and replaces the configuration, checks it with `xray run -test`,
// restarts the service and reports whether the statistics port listens
// (a warning only). Exits non-zero when the test or the restart fails.
std::string upgrade_script(std::int64_t node_id, std::string_view config_text, int stats_port);

// Puts the newest backup back and restarts; exits 1 when there is no
// backup or the service does not come up.
std::string restore_script(std::int64_t node_id);

// The subscriber push, sent as one command line: writes the configuration
// and restarts, without backup or test; its status is that of the final
// echo, so it succeeds whenever it could start. Without `restart` (a node
// the operator or a limit stopped) the file is written and the service left
// as it is: the new clients take effect when the node is started again.
std::string push_command(std::int64_t node_id, std::string_view config_text, bool restart = true);

}  // namespace velmora::node_scripts
