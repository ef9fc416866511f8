#include "traffic/traffic_scripts.hpp"

#include "remote/shell_script.hpp"

namespace velmora::traffic_scripts {
namespace {

// One statistics query per node; its answer is read here, in bash, without
// starting a process per counter. Xray builds print it as JSON (values as
// numbers or as quoted digits, members on lines of their own or all on one
// line) or as text ("name: ..." / "value: ..."), and leave out the value of
// a counter still at zero. A break is put before every name, so that each
// line holds at most one counter's name, and a value belongs to the name
// last seen. The group around a capture discards bash's warning about NUL
// bytes, which the capture drops anyway.
constexpr const char* kServerStats = R"SH(#!/bin/bash
# 流量统计: 节点 {{NODE_IDS}}
NODE_IDS=({{NODE_IDS}})
XRAY_BIN=""
for candidate in /usr/local/bin/xray /usr/bin/xray /opt/xray/xray "$(which xray 2> /dev/null)"; do
    if [ -n "$candidate" ] && [ -f "$candidate" ] && [ -x "$candidate" ]; then
        XRAY_BIN="$candidate"
        break
    fi
done

# Every node's service, asked once: systemctl prints one state a unit, in
# the order given.
declare -A RUNNING=()
SERVICES_READ=0
read_services() {
    local states state i=0
    states=$(systemctl is-active {{SERVICES}} 2> /dev/null)
    while IFS= read -r state; do
        if [ "$state" = active ] || [ "$state" = reloading ]; then
            RUNNING[${NODE_IDS[$i]}]=1
        fi
        i=$((i + 1))
    done <<< "$states"
    SERVICES_READ=1
}

SS_READ=0
NETSTAT_READ=0
is_listening() {
    if [ "$SS_READ" = 0 ]; then
        SS_OUT=$(ss -tlnp 2> /dev/null)
        SS_READ=1
    fi
    [[ "$SS_OUT" == *":$1"* ]] && return 0
    if [ "$NETSTAT_READ" = 0 ]; then
        NETSTAT_OUT=$(netstat -tlnp 2> /dev/null)
        NETSTAT_READ=1
    fi
    [[ "$NETSTAT_OUT" == *":$1"* ]] && return 0
    lsof -i:"$1" > /dev/null 2>&1
}

NAME_PATTERN='name"?[[:blank:]]*:[[:blank:]]*"([^"]*)"'
VALUE_PATTERN='value"?[[:blank:]]*:[[:blank:]]*"?([0123456789]+)'

read_node() {
    local id="$1" port="$2"
    if [ -z "$XRAY_BIN" ]; then
        echo "$id 0 0 ERROR:xray_not_found"
        return
    fi
    [ "$SERVICES_READ" = 1 ] || read_services
    if [ -z "${RUNNING[$id]}" ]; then
        echo "$id 0 0 ERROR:service_not_running"
        return
    fi
    if ! is_listening "$port"; then
        echo "$id 0 0 ERROR:api_not_listening"
        return
    fi
    # Bytes, not characters: noise that does not decode must not stop a match.
    local LC_ALL=C output line name="" up=0 down=0 users="" sid
    local user_pattern="^user>>>sub_([0123456789]+)@node_$id>>>traffic>>>(up|down)link\$"
    local -A user_up=() user_down=()
    { output=$("$XRAY_BIN" api statsquery --server="127.0.0.1:$port" 2> /dev/null); } 2> /dev/null
    output="${output//name/$'\n'name}"
    while IFS= read -r line; do
        [[ "$line" =~ $NAME_PATTERN ]] && name="${BASH_REMATCH[1]}"
        [[ "$line" =~ $VALUE_PATTERN ]] || continue
        case "$name" in
            "inbound>>>vless-in>>>traffic>>>uplink") up="${BASH_REMATCH[1]}" ;;
            "inbound>>>vless-in>>>traffic>>>downlink") down="${BASH_REMATCH[1]}" ;;
            *)
                local value="${BASH_REMATCH[1]}"
                if [[ "$name" =~ $user_pattern ]]; then
                    if [ "${BASH_REMATCH[2]}" = up ]; then
                        user_up[${BASH_REMATCH[1]}]="$value"
                    else
                        user_down[${BASH_REMATCH[1]}]="$value"
                    fi
                fi
                ;;
        esac
        name=""
    done <<< "$output"
    for sid in "${!user_up[@]}"; do
        users+=" $sid:${user_up[$sid]}:${user_down[$sid]:-0}"
    done
    for sid in "${!user_down[@]}"; do
        [ -n "${user_up[$sid]}" ] || users+=" $sid:0:${user_down[$sid]}"
    done
    echo "$id $up $down OK$users"
}

)SH";

constexpr const char* kReset = R"SH(#!/bin/bash
/usr/local/bin/xray api stats --server=127.0.0.1:{{STATS_PORT}} -reset 2> /dev/null || true
echo "ok"
)SH";

// Both streams of the Xray calls go to the report: a refusal from the
// statistics interface is what the operator is looking for.
constexpr const char* kDiagnosis = R"SH(#!/bin/bash
# 节点 {{NODE_ID}} 流量统计调试
SERVICE_NAME="xray-node-{{NODE_ID}}"
CONFIG_FILE="/etc/xray/config_{{NODE_ID}}.json"
API_SERVER="127.0.0.1:{{STATS_PORT}}"

echo "=== 流量统计调试信息 ==="
echo ""

echo "1. Xray路径检查:"
XRAY_BIN=""
for candidate in /usr/local/bin/xray /usr/bin/xray /opt/xray/xray; do
    if [ -f "$candidate" ] && [ -x "$candidate" ]; then
        XRAY_BIN="$candidate"
        break
    fi
done
if [ -n "$XRAY_BIN" ]; then
    echo "   找到Xray: $XRAY_BIN"
    echo "   版本: $("$XRAY_BIN" version | head -n 1)"
else
    echo "   未找到Xray"
fi
echo ""

echo "2. 服务状态检查:"
echo "   服务名: $SERVICE_NAME"
if systemctl is-active --quiet "$SERVICE_NAME"; then
    echo "   状态: 运行中"
else
    echo "   状态: 未运行"
fi
echo ""

echo "3. API端口检查 ({{STATS_PORT}}):"
LISTENING=$(ss -tlnp)
if printf '%s\n' "$LISTENING" | grep -q ":{{STATS_PORT}}"; then
    echo "   端口{{STATS_PORT}}: 正在监听"
    printf '%s\n' "$LISTENING" | grep ":{{STATS_PORT}}"
else
    echo "   端口{{STATS_PORT}}: 未监听"
fi
echo ""

echo "4. 配置文件检查:"
if [ -f "$CONFIG_FILE" ]; then
    echo "   配置文件存在: $CONFIG_FILE"
    echo "   stats配置: $(grep -c '"stats"' "$CONFIG_FILE") 处"
    echo "   api配置: $(grep -c '"api"' "$CONFIG_FILE") 处"
else
    echo "   配置文件不存在"
fi
echo ""

echo "5. 流量获取测试:"
if [ -n "$XRAY_BIN" ]; then
    echo "   上行流量:"
    "$XRAY_BIN" api stats --server="$API_SERVER" -name "inbound>>>vless-in>>>traffic>>>uplink" 2>&1 || echo "   获取失败"
    echo ""
    echo "   下行流量:"
    "$XRAY_BIN" api stats --server="$API_SERVER" -name "inbound>>>vless-in>>>traffic>>>downlink" 2>&1 || echo "   获取失败"
fi
echo ""

echo "6. 所有可用统计项:"
if [ -n "$XRAY_BIN" ]; then
    "$XRAY_BIN" api statsquery --server="$API_SERVER" 2>&1 | head -n 50
fi
echo ""

echo ""
echo "=== 调试完成 ==="
)SH";

}  // namespace

std::string server_stats_script(const std::vector<NodeStatsQuery>& nodes) {
  std::string ids, services, calls;
  for (const NodeStatsQuery& n : nodes) {
    ids += (ids.empty() ? "" : " ") + std::to_string(n.node_id);
    services += (services.empty() ? "" : " ") + std::string("xray-node-") + std::to_string(n.node_id);
    calls += "read_node " + std::to_string(n.node_id) + " " + std::to_string(n.stats_port) + "\n";
  }
  return render_script(kServerStats, {{"NODE_IDS", ids}, {"SERVICES", services}}) + calls + "echo \"END\"\nexit 0\n";
}

std::string reset_script(int stats_port) { return render_script(kReset, {{"STATS_PORT", std::to_string(stats_port)}}); }

std::string diagnosis_script(std::int64_t node_id, int stats_port) {
  return render_script(kDiagnosis, {{"NODE_ID", std::to_string(node_id)}, {"STATS_PORT", std::to_string(stats_port)}});
}

}  // namespace velmora::traffic_scripts
