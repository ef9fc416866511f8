#!/usr/bin/env bash
# Latency of the list routes that the pages and their pickers ask, typing
# included (keyword searches), on a fleet of SCALE times 200 customers, 30
# servers, 60 SK5s and 100 nodes with their subscribers (SCALE 10 by
# default). Release build, wrk with 10 connections for 5 s a route, on
# loopback in a network namespace of its own. Prints figures; asserts nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scale=${SCALE:-10}

if [[ "${1:-}" != inner ]]; then
  ./scripts/install-deps.sh
  dpkg-query -W -f='${Status}' wrk 2>/dev/null | grep -q 'install ok installed' ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk >/dev/null
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build --target velmora >/dev/null
  exec unshare --net bash "$0" inner
fi

ip link set lo up
work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/bench/lib.sh"

cp "$root/build/velmora" "$work/velmora"
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
printf 'ADMIN_PASSWORD=%s\n' "$password" > "$work/.env"

# First start creates the tables; then the fleet is seeded with plain SQL.
(cd "$work" && exec ./velmora >/dev/null 2>&1) & pid=$!
wait_for http://127.0.0.1:8800/api/health
kill "$pid"; wait "$pid" || true
pid=

customers=$((200 * scale)) servers=$((30 * scale)) proxies=$((60 * scale)) nodes=$((100 * scale))
now="2026-01-01 00:00:00.000000"
sqlite3 "$work/data/app.db" <<SQL
BEGIN;
WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < $customers)
INSERT INTO customers (name, contact, customer_type, subscribe_token, created_at, updated_at)
SELECT '客户' || i, '1380000' || i, 'LIVE', 'token-' || i, '$now', '$now' FROM seq;
WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < $servers)
INSERT INTO servers (name, ip, ssh_port, ssh_user, ssh_password, status, is_own, created_at, updated_at)
SELECT 'relay-' || i, '10.1.' || (i / 250) || '.' || (i % 250), 22, 'root', '', 'ONLINE', 1, '$now', '$now' FROM seq;
WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < $proxies)
INSERT INTO socks5_proxies (ip, port, username, status, created_at, updated_at)
SELECT '10.77.' || (i / 250) || '.' || (i % 250), 1080, 'user' || i, 'AVAILABLE', '$now', '$now' FROM seq;
WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < $nodes)
INSERT INTO nodes (customer_id, server_id, socks5_id, name, protocol, listen_port, uuid, config_json, share_link,
                   subscribe_token, status, traffic_up, traffic_down, traffic_total, is_expired, is_traffic_exceeded,
                   created_at, updated_at)
SELECT 1 + (i % $customers), 1 + (i % $servers), 1 + (i % $proxies), 'node-' || i, 'VLESS_REALITY', 10000 + i,
       lower(hex(randomblob(16))), hex(randomblob(1750)), 'vless://x@10.1.0.1:' || (10000 + i), 'node-token-' || i,
       'RUNNING', i * 1000, i * 2000, i * 3000, 0, 0, '$now', '$now'
FROM seq;
COMMIT;
SQL

(cd "$work" && exec ./velmora >/dev/null 2>&1) & pid=$!
wait_for http://127.0.0.1:8800/api/health
token=$(curl -s -X POST http://127.0.0.1:8800/api/auth/login -H 'Content-Type: application/json' \
  -d "{\"password\":\"$password\"}" | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
[[ -n $token ]] || { echo "no token" >&2; exit 1; }

echo "fleet: $customers customers, $servers servers, $proxies SK5s, $nodes nodes" >&2
echo "wrk: 1 thread, 10 connections, 5 s a route" >&2
base=http://127.0.0.1:8800/api
while IFS='|' read -r label path; do
  out=$(wrk_checked -t1 -c10 -d5s --latency -H "Authorization: Bearer $token" "$base$path")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-40s %8.0f req/s   p50 %-8s p99 %s\n' "$label" "$rps" "$p50" "$p99"
done <<ROUTES
customer picker, opened|/customers?page=1&page_size=100
customer picker, typed "客户1999"|/customers?page=1&page_size=100&keyword=%E5%AE%A2%E6%88%B71999
server picker, typed "relay-29"|/servers?page=1&page_size=100&keyword=relay-29
SK5 picker, typed "10.77.1"|/socks5?page=1&page_size=100&keyword=10.77.1
node picker, typed "node-99"|/nodes?page=1&page_size=100&keyword=node-99
nodes page|/nodes?page=1&page_size=20
nodes page, one customer|/nodes?page=1&page_size=20&customer_id=7
nodes page, in error|/nodes?page=1&page_size=20&status=error
subscribers page|/subscribers?page=1&page_size=50
ROUTES
