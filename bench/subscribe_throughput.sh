#!/usr/bin/env bash
# Requests per second and latency of the public customer subscription route
# (a customer with 20 running nodes among 1,000 customers and 5,000 other
# nodes with ~3.5 KB stored configurations) in its three formats, next to
# nginx serving a static file of the same size on the same machine. The
# four take turns over ROUNDS rounds (3) and the medians are printed.
# Everything runs on loopback in a network namespace of its own. Prints
# figures; asserts nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
rounds=${ROUNDS:-3}

if [[ "${1:-}" != inner ]]; then
  ./scripts/install-deps.sh
  for p in wrk nginx-light; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" >/dev/null
  done
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON >/dev/null
  cmake --build build-bench --target velmora >/dev/null
  exec unshare --net bash "$0" inner
fi

ip link set lo up
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/bench/lib.sh"

cp "$root/build-bench/velmora" "$work/velmora"

# First start creates the tables; then the data is seeded with plain SQL.
"$work/velmora" >/dev/null 2>&1 & pid=$!
wait_for http://127.0.0.1:8800/api/subscribe/c/none || true
kill "$pid"; wait "$pid" || true

now="2025-01-01 00:00:00.000000"
sqlite3 "$work/data/app.db" <<SQL
BEGIN;
WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 1000)
INSERT INTO customers (name, customer_type, subscribe_token, created_at, updated_at)
SELECT 'customer-' || i, 'LIVE', 'token-' || i, '$now', '$now' FROM seq;
INSERT INTO servers (name, ip, ssh_port, ssh_user, ssh_password, status, is_own, created_at, updated_at)
VALUES ('relay', '203.0.113.7', 22, 'root', '', 'ONLINE', 1, '$now', '$now');
INSERT INTO socks5_proxies (ip, port, status, created_at, updated_at)
VALUES ('198.51.100.9', 1080, 'AVAILABLE', '$now', '$now');
WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 5000)
INSERT INTO nodes (customer_id, server_id, socks5_id, name, protocol, listen_port, uuid, config_json, share_link,
                   subscribe_token, status, traffic_up, traffic_down, traffic_total, is_expired, is_traffic_exceeded,
                   created_at, updated_at)
SELECT 1 + (i % 1000), 1, 1, 'node-' || i, 'VLESS_REALITY', 10000 + i, lower(hex(randomblob(16))),
       hex(randomblob(1750)), 'vless://' || lower(hex(randomblob(16))) || '@203.0.113.7:' || (10000 + i),
       'node-token-' || i, 'RUNNING', i * 1000, i * 2000, i * 3000, 0, 0, '$now', '$now'
FROM seq;
INSERT INTO customers (name, customer_type, subscribe_token, created_at, updated_at)
VALUES ('基准客户', 'LIVE', 'bench-token', '$now', '$now');
WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 20)
INSERT INTO nodes (customer_id, server_id, socks5_id, name, protocol, listen_port, uuid, config_json, share_link,
                   subscribe_token, status, traffic_up, traffic_down, traffic_total, traffic_limit, is_expired,
                   is_traffic_exceeded, created_at, updated_at)
SELECT (SELECT id FROM customers WHERE subscribe_token = 'bench-token'), 1, 1, '节点-' || i, 'VLESS_REALITY', 20000 + i,
       lower(hex(randomblob(16))), hex(randomblob(1750)),
       'vless://' || lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2)
         || '-8' || substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6))) || '@203.0.113.7:' || (20000 + i)
         || '?type=tcp&encryption=none&security=reality&pbk=' || substr(hex(randomblob(32)), 1, 43)
         || '&sid=' || lower(hex(randomblob(8))) || '&sni=www.microsoft.com&fp=chrome&flow=xtls-rprx-vision#%E8%8A%82%E7%82%B9-' || i,
       'bench-node-' || i, 'RUNNING', i * 1000, i * 2000, i * 3000, 1073741824, 0, 0, '$now', '$now'
FROM seq;
COMMIT;
SQL

"$work/velmora" >/dev/null 2>&1 & pids+=($!)
url=http://127.0.0.1:8800/api/subscribe/c/bench-token
wait_for "$url"
curl -s "$url" > "$work/body.txt"
size=$(stat -c %s "$work/body.txt")

mkdir -p "$work/nginx/html"
head -c "$size" /dev/urandom | base64 -w0 | head -c "$size" > "$work/nginx/html/sub.txt"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:8081;
    root $work/nginx/html;
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' & pids+=($!)
wait_for http://127.0.0.1:8081/sub.txt

run_wrk() {  # label url
  local out
  out=$(wrk_checked -t1 -c50 -d10s --latency "$2") || exit 1
  local rps p50 p90 p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p90=$(awk '$1 == "90%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-28s %10.0f req/s   p50 %-8s p90 %-8s p99 %s\n' "$1" "$rps" "$p50" "$p90" "$p99" >&2
  echo "$rps"
}

for f in clash singbox; do curl -s "$url?format=$f" > "$work/$f.body"; done
echo "bodies: base64 $size bytes, clash $(stat -c %s "$work/clash.body"), sing-box $(stat -c %s "$work/singbox.body")" >&2
echo "wrk: 1 thread, 50 connections, 10 s a run; the formats take turns over $rounds rounds, medians kept" >&2

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
declare -A runs
for r in $(seq 1 "$rounds"); do
  echo "round $r" >&2
  runs[panel]+="$(run_wrk "panel /api/subscribe/c/{token}" "$url") "
  runs[clash]+="$(run_wrk "  the same, ?format=clash" "$url?format=clash") "
  runs[singbox]+="$(run_wrk "  the same, ?format=singbox" "$url?format=singbox") "
  runs[static]+="$(run_wrk "nginx static file" http://127.0.0.1:8081/sub.txt) "
done
median_of() { tr ' ' '\n' <<<"${runs[$1]}" | grep . | median; }
panel=$(median_of panel) clash=$(median_of clash) singbox=$(median_of singbox) static=$(median_of static)
printf 'medians: base64 %.0f, clash %.0f, sing-box %.0f, nginx %.0f req/s\n' "$panel" "$clash" "$singbox" "$static" >&2
awk -v a="$panel" -v b="$static" 'BEGIN { printf "ratio panel/nginx: %.2f\n", a / b }' >&2
awk -v a="$panel" -v c="$clash" -v s="$singbox" \
  'BEGIN { printf "ratio clash/base64: %.2f, sing-box/base64: %.2f\n", c / a, s / a }' >&2
