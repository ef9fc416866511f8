#include "traffic/traffic_scripts.hpp"

#include "remote/shell_script.hpp"

namespace velmora::traffic_scripts {
namespace {

// Xray builds differ in how they print a counter ("value": "12345" from the
// JSON form of the reply, a bare number from others, no "value" at all for
// a counter still at 0), hence three ways of finding the number, tried in
// turn. grep -a: noise in the output must not turn it into "binary file
// matches". The group around a capture discards bash's warning about NUL
// bytes, which the capture drops anyway.
constexpr const char* kStatsPrelude = R"SH(#!/bin/bash
# 节点 {{NODE_ID}} 流量统计
SERVICE_NAME="xray-node-{{NODE_ID}}"

is_number() {
    case "$1" in
        ''|*[!0123456789]*) return 1 ;;
    esac
    return 0
}

XRAY_BIN=""
for candidate in /usr/local/bin/xray /usr/bin/xray /opt/xray/xray "$(which xray 2> /dev/null)"; do
    if [ -n "$candidate" ] && [ -f "$candidate" ] && [ -x "$candidate" ]; then
        XRAY_BIN="$candidate"
        break
    fi
done
if [ -z "$XRAY_BIN" ]; then
    echo "0 0 ERROR:xray_not_found"
    exit 0
fi

if ! systemctl is-active --quiet "$SERVICE_NAME"; then
    echo "0 0 ERROR:service_not_running"
    exit 0
fi

API_SERVER="127.0.0.1:{{STATS_PORT}}"
if ss -tlnp 2> /dev/null | grep -q ":{{STATS_PORT}}"; then
    :
elif netstat -tlnp 2> /dev/null | grep -q ":{{STATS_PORT}}"; then
    :
elif lsof -i:{{STATS_PORT}} > /dev/null 2>&1; then
    :
else
    echo "0 0 ERROR:api_not_listening"
    exit 0
fi

)SH";

// One counter by name, printed as digits ("0" when none can be read).
// {{FORGET_NAME}} is empty for the inbound's counters; the per-user
// counters' names hold digits (the ids), so their reader drops the name
// from the output before looking for a number.
constexpr const char* kReadCounter = R"SH(read_counter() {
    local output value
    { output=$("$XRAY_BIN" api stats --server="$API_SERVER" -name "$1" 2> /dev/null); } 2> /dev/null
{{FORGET_NAME}}    if [ -n "$output" ]; then
        value=$(printf '%s\n' "$output" | grep -a '"value"' | head -n 1 | cut -d '"' -f 4)
        value="${value//[!0123456789]/}"
        if ! is_number "$value"; then
            value=$(printf '%s\n' "$output" | grep -aoE '"value"[[:blank:]]*:[[:blank:]]*"[0-9]+"' | head -n 1 | grep -aoE '[0-9]+' | head -n 1)
        fi
        if ! is_number "$value"; then
            value=$(printf '%s\n' "$output" | grep -aoE '[0-9]+' | tail -n 1)
        fi
        if is_number "$value"; then
            echo "$value"
            return
        fi
    fi
    echo "0"
}

)SH";

constexpr const char* kForgetName = R"SH(    output="${output//"$1"/}"
)SH";

constexpr const char* kNodeCounters = R"SH(UP=$(read_counter "inbound>>>vless-in>>>traffic>>>uplink")
DOWN=$(read_counter "inbound>>>vless-in>>>traffic>>>downlink")
is_number "$UP" || UP=0
is_number "$DOWN" || DOWN=0
echo "$UP $DOWN OK"
exit 0
)SH";

// One subscriber's line; the e-mail is made of two integer ids.
constexpr const char* kSubscriberCounters = R"SH(UP=$(read_counter "user>>>{{EMAIL}}>>>traffic>>>uplink")
DOWN=$(read_counter "user>>>{{EMAIL}}>>>traffic>>>downlink")
echo "{{SUBSCRIBER_ID}} $UP $DOWN"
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

std::string stats_script(std::int64_t node_id, int stats_port) {
  return render_script(std::string(kStatsPrelude) + kReadCounter + kNodeCounters,
                       {{"NODE_ID", std::to_string(node_id)},
                        {"STATS_PORT", std::to_string(stats_port)},
                        {"FORGET_NAME", ""}});
}

std::string subscriber_stats_script(std::int64_t node_id, int stats_port,
                                    const std::vector<std::int64_t>& subscriber_ids) {
  std::string script = render_script(std::string(kStatsPrelude) + kReadCounter,
                                     {{"NODE_ID", std::to_string(node_id)},
                                      {"STATS_PORT", std::to_string(stats_port)},
                                      {"FORGET_NAME", kForgetName}});
  for (std::int64_t id : subscriber_ids)
    script += render_script(kSubscriberCounters,
                            {{"EMAIL", "sub_" + std::to_string(id) + "@node_" + std::to_string(node_id)},
                             {"SUBSCRIBER_ID", std::to_string(id)}});
  return script + "echo \"OK\"\nexit 0\n";
}

std::string reset_script(int stats_port) { return render_script(kReset, {{"STATS_PORT", std::to_string(stats_port)}}); }

std::string diagnosis_script(std::int64_t node_id, int stats_port) {
  return render_script(kDiagnosis, {{"NODE_ID", std::to_string(node_id)}, {"STATS_PORT", std::to_string(stats_port)}});
}

}  // namespace velmora::traffic_scripts
