/*
 * Keeps the bash text that prepares a relay server, with {{NAME}} slots that ServerInitService
 * fills before a script is sent. A step's exit status decides whether it counts as done, and that
 * status comes from an explicit exit or from the last command run, so the position of both
 * matters. The summary script works differently: its output is data, printed as key:value lines
 * between two markers for parse_server_info_output.
 */
#pragma once
// The initialisation step scripts and the system summary script, as
// templates (see shell_script.hpp).
namespace velmora::init_scripts {

// Nobody can answer a prompt during the run. DEBIAN_FRONTEND silences package questions, and the
// two Dpkg options settle changed configuration files: take the default action where there is one,
// otherwise keep the installed file. Without them an upgrade could wait until the step's time
// limit. An unknown system exits with 1, which fails the step.
inline constexpr const char* kUpdateSystem = R"SH(#!/bin/bash
echo "========== 更新系统 =========="
if [ -f /etc/debian_version ]; then
    echo "检测到 Debian/Ubuntu 系统"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -y
    apt-get upgrade -y -o Dpkg::Options::="--force-confdef" -o Dpkg::Options::="--force-confold"
    apt-get autoremove -y
    apt-get autoclean -y
elif [ -f /etc/redhat-release ]; then
    echo "检测到 CentOS/RHEL 系统"
    yum update -y
    yum autoremove -y
else
    echo "未知系统类型"
    exit 1
fi
echo "✓ 系统更新完成"
)SH";

// Does not refresh the package index itself. On a fresh Debian system it relies on the `apt-get
// update` of the update step, which default_init_steps places before it.
inline constexpr const char* kInstallTools = R"SH(#!/bin/bash
echo "========== 安装常用工具 =========="
if [ -f /etc/debian_version ]; then
    apt-get install -y curl wget vim net-tools htop unzip tar socat
elif [ -f /etc/redhat-release ]; then
    yum install -y curl wget vim net-tools htop unzip tar socat
fi
echo "✓ 常用工具安装完成"
)SH";

// TIMEZONE and NTP_SERVER arrive already quoted for the shell, so their slots stand outside double
// quotes, also in the last echo; inside them the added quotes would become part of the text.
// Setting the clock is optional: it is skipped without ntpdate, and `|| true` lets it fail.
inline constexpr const char* kSetTimezone = R"SH(#!/bin/bash
echo "========== 设置时区 =========="
timedatectl set-timezone {{TIMEZONE}}
echo "当前时间: $(date)"
if command -v ntpdate &> /dev/null; then
    ntpdate {{NTP_SERVER}} || true
fi
echo "✓ 时区设置完成: "{{TIMEZONE}}
)SH";

// The version check cuts each part at its first non-digit, and `:-0` covers an empty one.
// "5.15.0-91-generic" gives 5 and 15 and passes; 4.9 passes, 4.8 does not, and 3.10 fails on the
// major number alone. A kernel that is too old exits with 0, so the step still counts as a
// success. The lsmod test comes before the append, so a server with the module loaded does not get
// the two settings again.
inline constexpr const char* kEnableBbr = R"SH(#!/bin/bash
echo "========== 启用BBR加速 =========="
release=$(uname -r)
major=$(echo "$release" | cut -d. -f1)
minor=$(echo "$release" | cut -d. -f2)
major=${major%%[!0-9]*}
minor=${minor%%[!0-9]*}
if [ "${major:-0}" -lt 4 ] || { [ "${major:-0}" -eq 4 ] && [ "${minor:-0}" -lt 9 ]; }; then
    echo "内核版本过低，需要4.9+才能使用BBR"
    exit 0
fi
if lsmod | grep -q bbr; then
    echo "BBR 已经启用"
    exit 0
fi
cat >> /etc/sysctl.conf << 'EOF'

# BBR
net.core.default_qdisc=fq
net.ipv4.tcp_congestion_control=bbr
EOF
sysctl -p
if sysctl net.ipv4.tcp_congestion_control | grep -q bbr; then
    echo "✓ BBR加速启用成功"
else
    echo "BBR启用可能需要重启生效"
fi
)SH";

// The settings go at the end of sysctl.conf, and `sysctl -p` applies the file from top to bottom,
// so they win over earlier lines for the same key. The quoted 'EOF' keeps the shell from expanding
// the text. Keep the largest tcp_rmem and tcp_wmem values in step with rmem_max and wmem_max, here
// all 16777216 bytes or 16 MiB. The keepalive values drop a silent peer after about 1200 + 3 × 30
// = 1290 seconds, on sockets that use keepalive.
inline constexpr const char* kOptimizeKernel = R"SH(#!/bin/bash
echo "========== 优化内核参数 =========="
cp /etc/sysctl.conf /etc/sysctl.conf.bak.$(date +%Y%m%d)
cat >> /etc/sysctl.conf << 'EOF'

# ===== 网络性能优化 =====
# 文件描述符
fs.file-max = 1048576
# 套接字缓冲区
net.core.rmem_max = 16777216
net.core.wmem_max = 16777216
net.core.rmem_default = 262144
net.core.wmem_default = 262144
net.ipv4.tcp_rmem = 4096 87380 16777216
net.ipv4.tcp_wmem = 4096 65536 16777216
# 连接队列
net.core.somaxconn = 65535
net.core.netdev_max_backlog = 65535
net.ipv4.tcp_max_syn_backlog = 65535
# TIME_WAIT 与保活
net.ipv4.tcp_tw_reuse = 1
net.ipv4.tcp_fin_timeout = 30
net.ipv4.tcp_max_tw_buckets = 5000
net.ipv4.tcp_keepalive_time = 1200
net.ipv4.tcp_keepalive_intvl = 30
net.ipv4.tcp_keepalive_probes = 3
# 端口范围与快速打开
net.ipv4.ip_local_port_range = 1024 65535
net.ipv4.tcp_fastopen = 3
EOF
sysctl -p
echo "✓ 内核参数优化完成"
)SH";

// {{EXTRA_UFW}} / {{EXTRA_FIREWALLD}} open the SSH port the panel itself
// uses when it is not 22, so enabling the firewall never locks the panel out.
inline constexpr const char* kSetupFirewall = R"SH(#!/bin/bash
echo "========== 配置防火墙 =========="
if command -v ufw &> /dev/null; then
    echo "配置 UFW..."
    ufw default deny incoming
    ufw default allow outgoing
    ufw allow ssh
{{EXTRA_UFW}}    ufw allow 80/tcp
    ufw allow 443/tcp
    echo "y" | ufw enable
    echo "✓ UFW 配置完成"
elif command -v firewall-cmd &> /dev/null; then
    echo "配置 Firewalld..."
    systemctl start firewalld
    systemctl enable firewalld
    firewall-cmd --permanent --add-service=ssh
{{EXTRA_FIREWALLD}}    firewall-cmd --permanent --add-port=80/tcp
    firewall-cmd --permanent --add-port=443/tcp
    firewall-cmd --reload
    echo "✓ Firewalld 配置完成"
else
    echo "未检测到防火墙，跳过配置"
fi
)SH";

// The two slots share a line with what follows them, so a filled value must end in its own
// newline, and an empty one leaves no trace. PORT_CHANGE stands before the restart so that a
// single restart applies the new port with the other edits. The MaxAuthTries and ClientAlive edits
// match only commented-out lines; a value already set on the server stays.
inline constexpr const char* kSecureSsh = R"SH(#!/bin/bash
echo "========== SSH安全配置 =========="
cp /etc/ssh/sshd_config /etc/ssh/sshd_config.bak.$(date +%Y%m%d)
sed -i 's/#PermitRootLogin.*/PermitRootLogin yes/' /etc/ssh/sshd_config
sed -i 's/PermitRootLogin.*/PermitRootLogin yes/' /etc/ssh/sshd_config
sed -i 's/#MaxAuthTries.*/MaxAuthTries 3/' /etc/ssh/sshd_config
sed -i 's/#ClientAliveInterval.*/ClientAliveInterval 60/' /etc/ssh/sshd_config
sed -i 's/#ClientAliveCountMax.*/ClientAliveCountMax 3/' /etc/ssh/sshd_config
{{PORT_CHANGE}}systemctl restart sshd
echo "✓ SSH安全配置完成"
{{PORT_WARNING}})SH";

// Fills PORT_CHANGE in kSecureSsh, which is why it ends in a newline. `^#*Port` matches both
// "#Port 22" and "Port 22", while the anchor spares names such as GatewayPorts. The firewall is
// opened here, before the enclosing script restarts sshd, so the new port is reachable once the
// daemon listens on it. For firewalld, `--permanent` changes only the stored rules until the
// reload.
inline constexpr const char* kSecureSshPortChange = R"SH(sed -i 's/^#*Port.*/Port {{PORT}}/' /etc/ssh/sshd_config
if command -v ufw &> /dev/null; then
    ufw allow {{PORT}}/tcp
elif command -v firewall-cmd &> /dev/null; then
    firewall-cmd --permanent --add-port={{PORT}}/tcp
    firewall-cmd --reload
fi
)SH";

// The checked installer of remote/xray_installer.hpp; a failed download, a
// different digest or a failed installer fail the step.
inline constexpr const char* kInstallXray = R"SH(#!/bin/bash
echo "========== 安装Xray =========="
if command -v xray &> /dev/null; then
    echo "Xray 已安装，检查更新..."
else
    echo "安装 Xray..."
fi
{{INSTALL_XRAY}}xray version
echo "✓ Xray 安装完成"
)SH";

// The markers let the parser skip anything a login prints around the summary. The key ends at the
// first colon, so a new key must not contain one, though a value may. An assignment takes the
// status of the command inside it, so a failed first curl leads to the second and then to
// "unknown". The two lookups take at most 2 × 10 = 20 seconds, which must fit within
// kServerInfoLimit, 60.
inline constexpr const char* kServerInfo = R"SH(#!/bin/bash
echo "===INFO_START==="
echo "hostname:$(hostname)"
echo "os:$(grep PRETTY_NAME /etc/os-release | cut -d'"' -f2)"
echo "kernel:$(uname -r)"
echo "cpu:$(grep -c processor /proc/cpuinfo) cores"
echo "memory:$(free -h | awk '/^Mem:/ {print $2}')"
echo "disk:$(df -h / | awk 'NR==2 {print $2}')"
echo "uptime:$(uptime -p)"
ip=$(curl -s --max-time 10 {{IP_SERVICE_1}}) || ip=$(curl -s --max-time 10 {{IP_SERVICE_2}}) || ip="unknown"
echo "ip:$ip"
if sysctl net.ipv4.tcp_congestion_control 2>/dev/null | grep -q bbr; then
    echo "bbr:enabled"
else
    echo "bbr:disabled"
fi
if command -v xray &> /dev/null; then
    echo "xray:$(xray version | head -n 1)"
else
    echo "xray:not installed"
fi
if command -v ufw &> /dev/null && ufw status | grep -q "Status: active"; then
    echo "firewall:ufw (active)"
elif command -v firewall-cmd &> /dev/null && systemctl is-active firewalld &> /dev/null; then
    echo "firewall:firewalld (active)"
else
    echo "firewall:none or disabled"
fi
echo "===INFO_END==="
)SH";

}  // namespace velmora::init_scripts
