/*
 * Renders the shell text that manages one node on its server; nothing is executed here, each
 * function returns a string for the caller to run. The node id ties the pieces together: the unit,
 * the configuration file and its backups all derive their names from it, so a change to one path
 * must be made in every template that uses it. Configuration texts pass through heredoc_body()
 * before they enter a template, which keeps them from ending their here-document early. Upgrade
 * and restore form a pair, as restore looks for the backups that upgrade leaves.
 */
#include "provisioning/node_scripts.hpp"

#include <stdexcept>

#include "remote/shell_script.hpp"
#include "remote/xray_installer.hpp"

namespace velmora::node_scripts {
namespace {

// Restart=on-failure brings a crashed Xray back after 5 seconds but leaves it down after a clean
// exit or a `systemctl stop`, so stop_command() is not undone by systemd's restart rule.
constexpr const char* kUnitFile = R"UNIT([Unit]
Description=Xray Node {{NODE_ID}}
After=network.target

[Service]
Type=simple
ExecStart=/usr/local/bin/xray run -config /etc/xray/config_{{NODE_ID}}.json
Restart=on-failure
RestartSec=5

[Install]
WantedBy=multi-user.target
)UNIT";

// No `set -e`: a firewall that refuses is reported, never a failed run.
constexpr const char* kFirewall = R"SH(#!/bin/bash
PORT={{PORT}}
if command -v ufw &> /dev/null && ufw status 2> /dev/null | grep -q "Status: active"; then
    echo "检测到 UFW 防火墙，放行端口 $PORT..."
    ufw allow $PORT/tcp
    ufw reload
    echo "UFW: 端口 $PORT 已放行"
elif command -v firewall-cmd &> /dev/null && systemctl is-active firewalld &> /dev/null; then
    echo "检测到 Firewalld 防火墙，放行端口 $PORT..."
    firewall-cmd --permanent --add-port=$PORT/tcp
    firewall-cmd --reload
    echo "Firewalld: 端口 $PORT 已放行"
elif command -v iptables &> /dev/null && iptables -L INPUT -n 2> /dev/null | grep -qE "DROP|REJECT"; then
    echo "检测到 iptables 防火墙，放行端口 $PORT..."
    iptables -I INPUT -p tcp --dport $PORT -j ACCEPT
    if command -v iptables-save &> /dev/null; then
        iptables-save > /etc/iptables.rules || true
    fi
    if command -v netfilter-persistent &> /dev/null; then
        netfilter-persistent save || true
    fi
    echo "iptables: 端口 $PORT 已放行"
else
    echo "未检测到活动的防火墙，或防火墙已允许所有流量"
fi
exit 0
)SH";

// Xray is installed (remote/xray_installer.hpp) only when it is missing.
constexpr const char* kDeploy = R"SH(#!/bin/bash
set -e
PORT={{PORT}}

echo "=========================================="
echo "开始部署节点 #{{NODE_ID}}"
echo "监听端口: $PORT"
echo "=========================================="

if command -v xray &> /dev/null; then
    echo "[1/5] Xray 已安装，跳过"
else
    echo "[1/5] 安装 Xray..."
{{INSTALL_XRAY}}fi

echo "[2/5] 创建配置文件..."
mkdir -p /etc/xray
cat > /etc/xray/config_{{NODE_ID}}.json << 'XRAY_CONFIG'
{{CONFIG}}
XRAY_CONFIG

echo "[3/5] 创建系统服务..."
cat > /etc/systemd/system/xray-node-{{NODE_ID}}.service << 'SYSTEMD_SERVICE'
{{UNIT}}
SYSTEMD_SERVICE

echo "[4/5] 配置防火墙..."
if command -v ufw &> /dev/null && ufw status 2> /dev/null | grep -q "Status: active"; then
    if ufw allow $PORT/tcp &> /dev/null; then
        echo "    UFW: 已放行端口 $PORT"
    fi
elif command -v firewall-cmd &> /dev/null && systemctl is-active firewalld &> /dev/null; then
    firewall-cmd --permanent --add-port=$PORT/tcp &> /dev/null
    if firewall-cmd --reload &> /dev/null; then
        echo "    Firewalld: 已放行端口 $PORT"
    fi
elif command -v iptables &> /dev/null; then
    if iptables -I INPUT -p tcp --dport $PORT -j ACCEPT 2> /dev/null; then
        echo "    iptables: 已放行端口 $PORT"
    fi
else
    echo "    未检测到防火墙或已全部放行"
fi

echo "[5/5] 启动服务..."
systemctl daemon-reload
systemctl enable xray-node-{{NODE_ID}} &> /dev/null
systemctl restart xray-node-{{NODE_ID}}

sleep 2
if systemctl is-active xray-node-{{NODE_ID}} &> /dev/null; then
    echo ""
    echo "=========================================="
    echo "✅ 部署成功！"
    echo "   节点ID: {{NODE_ID}}"
    echo "   端口: $PORT"
    echo "   服务: xray-node-{{NODE_ID}}"
    echo "=========================================="
else
    echo "❌ 服务启动失败"
    systemctl status xray-node-{{NODE_ID}} || true
    exit 1
fi
)SH";

// The order matters: back up, write, test, then restart. A failed test exits before the restart,
// so the running process keeps the configuration it has already loaded, while the refused file
// stays on disk and the previous one in the backup. The port check is the condition of an `if`, so
// under `set -e` a port that does not listen gives a warning and does not end the script.
constexpr const char* kUpgrade = R"SH(#!/bin/bash
set -e
echo "=========================================="
echo "升级节点配置 #{{NODE_ID}} - 启用流量统计"
echo "=========================================="
if [ -f /etc/xray/config_{{NODE_ID}}.json ]; then
    cp /etc/xray/config_{{NODE_ID}}.json "/etc/xray/config_{{NODE_ID}}.json.bak.$(date +%Y%m%d%H%M%S)"
    echo "✓ 已备份旧配置"
fi
cat > /etc/xray/config_{{NODE_ID}}.json << 'XRAY_CONFIG'
{{CONFIG}}
XRAY_CONFIG
echo "✓ 已更新配置文件"
if /usr/local/bin/xray run -test -config /etc/xray/config_{{NODE_ID}}.json; then
    echo "✓ 配置验证通过"
else
    echo "✗ 配置验证失败"
    exit 1
fi
systemctl restart xray-node-{{NODE_ID}}
sleep 2
if systemctl is-active --quiet xray-node-{{NODE_ID}}; then
    echo "✓ 服务已重启"
else
    echo "✗ 服务启动失败"
    systemctl status xray-node-{{NODE_ID}} || true
    exit 1
fi
sleep 1
if ss -tlnp | grep -q ":{{STATS_PORT}}"; then
    echo "✓ API端口已监听 ({{STATS_PORT}})"
else
    echo "⚠ API端口未监听，流量统计可能不可用"
fi
echo "=========================================="
echo "✓ 节点配置升级完成！"
echo "=========================================="
)SH";

// `ls -t` lists by modification time, newest first, so `head -n 1` picks the latest backup.
// Without pipefail the pipeline's status is that of head, so finding no backup does not trip `set
// -e` and reaches the -z test with its message. The backup is copied, not moved, so it can be
// restored again.
constexpr const char* kRestore = R"SH(#!/bin/bash
set -e
echo "=========================================="
echo "恢复节点配置 #{{NODE_ID}}"
echo "=========================================="
backup=$(ls -t /etc/xray/config_{{NODE_ID}}.json.bak.* 2> /dev/null | head -n 1)
if [ -z "$backup" ]; then
    echo "✗ 没有找到备份文件"
    exit 1
fi
echo "找到备份: $backup"
cp "$backup" /etc/xray/config_{{NODE_ID}}.json
echo "✓ 已恢复配置"
systemctl restart xray-node-{{NODE_ID}}
sleep 2
if systemctl is-active --quiet xray-node-{{NODE_ID}}; then
    echo "✓ 服务已重启"
else
    echo "✗ 服务启动失败"
    exit 1
fi
echo "=========================================="
echo "✓ 节点配置恢复完成！"
echo "=========================================="
)SH";

// The restart slot shares its line with the echo: the value put in must be empty or end with its
// own line feed, or the two commands would run together.
constexpr const char* kPush = R"SH(#!/bin/bash
cat > /etc/xray/config_{{NODE_ID}}.json << 'XRAY_CONFIG'
{{CONFIG}}
XRAY_CONFIG

{{RESTART}}echo "配置已更新并重启服务"
)SH";

// `text` as the body of a here-document whose delimiter line follows it in
// the template: without its final line feed (the template supplies one).
// A line equal to the delimiter would end the document early and run the
// rest of the text as commands; the JSON writer cannot produce one, so this
// is a programming error. The message names the delimiter only, never the
// text (it holds secrets).
std::string heredoc_body(std::string_view text, std::string_view delimiter) {
  // Removes one line feed at most, so a text ending in a blank line keeps it.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string_view rest = text;
  while (true) {
    const auto nl = rest.find('\n');
    // Only an exact match counts, as in the shell: a line with a trailing space or a longer word
    // does not end the document. For the last line `nl` is npos and substr() takes all that
    // remains.
    if (rest.substr(0, nl) == delimiter)
      throw std::logic_error("here-document text has a line equal to its delimiter " + std::string(delimiter));
    // Leaves the loop only after the last line was compared. It needs the check as well, because
    // the template's line feed completes it: in "{}\nXRAY_CONFIG" the second round finds the
    // delimiter and throws.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::string(text);
}

}  // namespace

// heredoc_body() takes the final line feed off again when deploy_script() embeds this text.
std::string unit_file(std::int64_t node_id) { return render_script(kUnitFile, {{"NODE_ID", std::to_string(node_id)}}); }

std::string firewall_script(int port) { return render_script(kFirewall, {{"PORT", std::to_string(port)}}); }

// `unit_text` must belong to the same `node_id`: the script writes config_<id>.json and starts
// xray-node-<id>, but which configuration the service loads is decided by the path inside the unit
// text.
std::string deploy_script(std::int64_t node_id, int port, std::string_view config_text, std::string_view unit_text,
                          std::string_view installer_url, std::string_view installer_sha256) {
  // The installer text is indented by four spaces to sit inside the template's else branch. It
  // must end with a line feed, since the closing `fi` follows its slot on the same line.
  return render_script(kDeploy, {{"NODE_ID", std::to_string(node_id)},
                                 {"PORT", std::to_string(port)},
                                 {"INSTALL_XRAY", checked_xray_install(installer_url, installer_sha256, "    ")},
                                 {"CONFIG", heredoc_body(config_text, "XRAY_CONFIG")},
                                 {"UNIT", heredoc_body(unit_text, "SYSTEMD_SERVICE")}});
}

// Also starts a node that was stopped, unlike the try-restart in the certificate renewal hook.
std::string restart_command(std::int64_t node_id) { return "systemctl restart xray-node-" + std::to_string(node_id); }

// Does not disable the unit, so a node enabled by the deployment script starts again when the
// server boots.
std::string stop_command(std::int64_t node_id) { return "systemctl stop xray-node-" + std::to_string(node_id); }

// `stats_port` does not alter the configuration; the script only looks for it among the listening
// ports, so it must be the port that `config_text` already sets.
std::string upgrade_script(std::int64_t node_id, std::string_view config_text, int stats_port) {
  return render_script(kUpgrade, {{"NODE_ID", std::to_string(node_id)},
                                  {"STATS_PORT", std::to_string(stats_port)},
                                  {"CONFIG", heredoc_body(config_text, "XRAY_CONFIG")}});
}

std::string restore_script(std::int64_t node_id) {
  return render_script(kRestore, {{"NODE_ID", std::to_string(node_id)}});
}

// Without `restart` the slot becomes empty and the echo directly follows the here-document.
std::string push_command(std::int64_t node_id, std::string_view config_text, bool restart) {
  return render_script(kPush, {{"NODE_ID", std::to_string(node_id)},
                               {"CONFIG", heredoc_body(config_text, "XRAY_CONFIG")},
                               {"RESTART", restart ? "systemctl restart xray-node-" + std::to_string(node_id) + "\n" : ""}});
}

}  // namespace velmora::node_scripts
