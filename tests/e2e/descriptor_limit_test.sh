#!/usr/bin/env bash
# The panel at the limit of open files: connections beyond what it can take
# wait without the accept loop spinning, the condition is logged once, and
# the panel serves again as soon as clients go away. Runs the executable in
# a network namespace of its own (it always listens on port 8800).
set -euo pipefail
exe=$(readlink -f "$1")
fail() { echo "FAIL: $*" >&2; exit 1; }

if [[ "${2:-}" != inner ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  unshare --net bash -c 'ip link set lo up && "$@"' _ bash "$0" "$exe" inner "$work"
  exit $?
fi
work=$3
pid=
trap '[[ -n $pid ]] && kill $pid 2>/dev/null || true' EXIT

d=$work/panel
mkdir -p "$d"
cp "$exe" "$d/velmora"
# The cap on connections is set above what the descriptors allow, so that the
# descriptors run out first.
(cd "$d" && exec prlimit --nofile=64:64 env MAX_CONNECTIONS=5000 ./velmora > "$work/out.txt" 2>&1) & pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null -X POST http://127.0.0.1:8800/api/auth/logout && break
  kill -0 $pid 2>/dev/null || { cat "$work/out.txt"; fail "the panel did not start"; }
  sleep 0.1
done

python3 - "$pid" <<'PY' || { cat "$work/out.txt"; fail "see above"; }
import os, socket, sys, time, urllib.request

pid = int(sys.argv[1])
tick = os.sysconf("SC_CLK_TCK")

def cpu_ticks():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime

held = []
for _ in range(150):
    s = socket.create_connection(("127.0.0.1", 8800))
    held.append(s)
time.sleep(1.0)
before = cpu_ticks()
time.sleep(3.0)
used = (cpu_ticks() - before) / tick
print(f"CPU at the descriptor limit: {used:.2f} s in 3 s")
if used > 1.5:
    print("FAIL: the panel spins while it cannot accept", file=sys.stderr)
    sys.exit(1)

for s in held:
    s.close()
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
deadline = time.time() + 15
while True:
    try:
        req = urllib.request.Request("http://127.0.0.1:8800/api/auth/logout", method="POST")
        with opener.open(req, timeout=2) as r:
            if r.status == 200:
                break
    except OSError:
        pass
    if time.time() > deadline:
        print("FAIL: the panel does not serve again once connections close", file=sys.stderr)
        sys.exit(1)
    time.sleep(0.1)
PY

kill $pid
wait $pid || true
pid=
lines=$(grep -c "文件描述符已用尽" "$d/_internal/logs/app.log" || true)
[[ $lines == 1 ]] || fail "the descriptor limit is logged once, found $lines lines"
echo ok
