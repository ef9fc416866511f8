#!/usr/bin/env bash
# The executable as the operator runs it: a packaged copy in an empty
# directory, started and stopped inside a network namespace of its own
# (it always listens on port 8800).
set -euo pipefail
exe=$(readlink -f "$1")
fail() { echo "FAIL: $*" >&2; exit 1; }

# Runs the rest of this script's checks inside a fresh network namespace.
in_netns() { unshare --net bash -c 'ip link set lo up && "$@"' _ "$@"; }

wait_ready() {  # pid
  for _ in $(seq 1 100); do
    curl -s -o /dev/null http://127.0.0.1:8800/api/auth/logout -X POST && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

if [[ "${2:-}" != inner ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  in_netns bash "$0" "$exe" inner "$work"
  exit $?
fi
work=$3
# A failed check must not leave a panel running.
started=()
stop_started() { for p in "${started[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap stop_started EXIT

# 1. A first start on an empty directory.
d=$work/packaged
mkdir -p "$d/_internal/static" "$d/static"
cp "$exe" "$d/velmora"
echo internal > "$d/_internal/static/index.html"
echo beside > "$d/static/index.html"
"$d/velmora" > "$work/out.txt" 2> "$work/err.txt" & pid=$!
started+=("$pid")
wait_ready $pid || { cat "$work/out.txt" "$work/err.txt"; fail "the panel did not start"; }

mapfile -t lines < "$work/out.txt"
rule=$(printf '=%.0s' {1..50})
expected=("$rule" "[*] Velmora v2.3.1" "[*] 访问地址: http://localhost:8800" "[*] 按 Ctrl+C 停止服务" "$rule"
          "[*] 找到静态文件目录: $d/_internal/static" "[*] 数据库初始化完成")
for i in "${!expected[@]}"; do
  [[ "${lines[$i]}" == "${expected[$i]}" ]] || fail "line $((i + 1)): '${lines[$i]}' != '${expected[$i]}'"
done
[[ "$(curl -s http://127.0.0.1:8800/)" == internal ]] || fail "the _internal static folder is preferred"
[[ -f "$d/data/app.db" ]] || fail "data/app.db is created beside the executable"
key=$(cat "$d/data/.encryption_key")
[[ ${#key} == 43 && "$(stat -c %a "$d/data/.encryption_key")" == 600 ]] || fail "key file: 43 characters, mode 600"
[[ "$(tail -c 1 "$d/data/.encryption_key" | od -An -c | tr -d ' ')" != '\n' ]] || fail "key file has no line end"
marks="'node_traffic_marks', 'subscriber_traffic_marks', 'traffic_history', 'panel_tasks', 'event_trail', 'id_high_water',
       'account_security', 'recovery_codes'"
tables=$(sqlite3 "$d/data/app.db" "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT IN ($marks)")
[[ $tables == 9 ]] || fail "nine tables besides the panel's own, found $tables"
[[ "$(sqlite3 "$d/data/app.db" "SELECT count(*) FROM sqlite_master WHERE name IN ($marks)")" == 8 ]] ||
  fail "the panel's own tables are created"
[[ "$(readlink /proc/$pid/cwd)" == "$d" ]] || fail "the working directory is the base directory"
# Tokens, hashes and keys are the owner's alone.
[[ "$(stat -c %a "$d/data")" == 700 ]] || fail "the data folder is created 700"
[[ "$(stat -c %a "$d/data/app.db")" == 600 ]] || fail "the database is created 600"
[[ "$(stat -c %a "$d/_internal/logs/app.log")" == 600 ]] || fail "the log files are created 600"

# A second panel on the same port cannot bind: one clear line, non-zero exit.
d2=$work/second
mkdir -p "$d2" && cp "$exe" "$d2/velmora"
if "$d2/velmora" > "$work/out2.txt" 2> "$work/err2.txt"; then fail "second panel started on a taken port"; fi
[[ $(wc -l < "$work/err2.txt") == 1 ]] || { cat "$work/err2.txt"; fail "port taken: one line"; }
[[ -f "$d2/data/app.db" ]] || fail "tables are created before the port is bound"

# SIGTERM stops it cleanly.
kill -TERM $pid
wait $pid || fail "exit status after SIGTERM: $?"

# 2. A second start reads the same key and changes nothing in the database.
# Files left readable by others (an older version, a copy) are tightened.
sum=$(sha256sum "$d/data/app.db")
echo "# settings" > "$d/.env"
chmod 755 "$d/data" && chmod 644 "$d/data/app.db" "$d/.env" "$d/_internal/logs/app.log"
"$d/velmora" > /dev/null 2>&1 & pid=$!
started+=("$pid")
wait_ready $pid || fail "the panel did not start again"
kill -INT $pid
wait $pid || fail "exit status after SIGINT: $?"
for f in data/app.db .env _internal/logs/app.log; do
  [[ "$(stat -c %a "$d/$f")" == 600 ]] || fail "$f is tightened to 600 at start"
  grep -q "已收紧文件权限: $d/$f (0644 → 0600)" "$d/_internal/logs/app.log" || fail "the tightening of $f is logged"
done
[[ "$(stat -c %a "$d/data")" == 700 ]] || fail "the data folder is tightened to 700 at start"
[[ "$(cat "$d/data/.encryption_key")" == "$key" ]] || fail "the key file is kept"
[[ "$(sha256sum "$d/data/app.db")" == "$sum" ]] || fail "a second start changed the database"

# 3. Start-up problems: the banner first, then one line, then a non-zero exit.
d3=$work/badsetting
mkdir -p "$d3" && cp "$exe" "$d3/velmora"
if PORT=eighty "$d3/velmora" > "$work/out3.txt" 2> "$work/err3.txt"; then fail "a bad setting was accepted"; fi
[[ "$(head -n 1 "$work/out3.txt")" == "$rule" ]] || fail "the banner comes first"
grep -q PORT "$work/err3.txt" || fail "the error names the setting"
[[ $(wc -l < "$work/err3.txt") == 1 ]] || fail "one line for a bad setting"

d4=$work/nodata
mkdir -p "$d4" && cp "$exe" "$d4/velmora" && echo "not a directory" > "$d4/data"
if "$d4/velmora" > "$work/out4.txt" 2> "$work/err4.txt"; then fail "started without a data directory"; fi
[[ "$(sed -n 2p "$work/out4.txt")" == "[*] Velmora v2.3.1" ]] || fail "the banner is printed before any file is made"
[[ $(wc -l < "$work/err4.txt") == 1 ]] || fail "one line for an unusable data directory"
# 4. A database written by a newer version: one clear line, the file untouched.
d5=$work/newer
mkdir -p "$d5/data" && cp "$exe" "$d5/velmora"
sqlite3 "$d5/data/app.db" "CREATE TABLE customers (id INTEGER NOT NULL, PRIMARY KEY (id)); PRAGMA user_version = 999;"
sum=$(sha256sum "$d5/data/app.db")
if "$d5/velmora" > "$work/out5.txt" 2> "$work/err5.txt"; then fail "started on a database of a newer version"; fi
[[ $(wc -l < "$work/err5.txt") == 1 ]] || { cat "$work/err5.txt"; fail "one line for a newer database"; }
grep -q '数据库版本 999 高于本程序支持的版本' "$work/err5.txt" || { cat "$work/err5.txt"; fail "the line names the version"; }
[[ "$(sha256sum "$d5/data/app.db")" == "$sum" ]] || fail "a newer database was changed"
echo ok
