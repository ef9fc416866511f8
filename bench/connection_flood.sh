#!/usr/bin/env bash
# The panel under a flood of connections, in a network namespace of its own
# (needs root), on a release build:
#   1. 1,000 idle connections and 200 anonymous 1 MiB request bodies, sent
#      in part: the panel's resident memory, and how long fresh logins take;
#   2. at the limit of open files (64 descriptors, far more clients): the
#      panel's CPU while clients wait, and how soon it serves once they go.
# Prints figures; asserts nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [[ "${1:-}" != inner ]]; then
  ./scripts/install-deps.sh
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON >/dev/null
  cmake --build build-bench --target velmora >/dev/null
  exec unshare --net bash "$0" inner
fi

ip link set lo up
work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_panel() {  # prlimit arguments...
  rm -rf "$work/panel" && mkdir -p "$work/panel"
  cp "$root/build-bench/velmora" "$work/panel/velmora"
  (cd "$work/panel" && exec prlimit "$@" env ADMIN_PASSWORD=flood-bench ./velmora > "$work/panel.log" 2>&1) &
  pid=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null -X POST http://127.0.0.1:8800/api/auth/logout && return 0
    sleep 0.1
  done
  echo "the panel did not start" >&2
  cat "$work/panel.log" >&2
  exit 1
}

stop_panel() {
  kill "$pid" && wait "$pid" 2>/dev/null || true
  pid=
}

start_panel --nofile="$(ulimit -Hn)"
echo "1. 1,000 idle connections + 200 anonymous partial 1 MiB bodies"
python3 - "$pid" <<'PY'
import json, os, resource, socket, statistics, sys, time

pid = int(sys.argv[1])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def status(field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) // 1024
    return 0

def login_ms():
    body = json.dumps({"password": "flood-bench"}).encode()
    started = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", 8800))
    s.sendall(b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\n"
              b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    answer = b""
    while chunk := s.recv(65536):
        answer += chunk
    s.close()
    assert answer.startswith(b"HTTP/1.1 200"), answer[:200]
    return (time.perf_counter() - started) * 1000

print(f"   RSS at rest: {status('VmRSS')} MiB")
idle = [socket.create_connection(("127.0.0.1", 8800)) for _ in range(1000)]
bodies = []
part = b"{" + b" " * (256 * 1024)
for _ in range(200):
    s = socket.create_connection(("127.0.0.1", 8800))
    s.setblocking(False)
    try:
        s.send(b"POST /api/servers HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               b"Content-Length: 1048576\r\n\r\n" + part)
    except BlockingIOError:
        pass
    bodies.append(s)
time.sleep(2)
times = [login_ms() for _ in range(20)]
print(f"   RSS with the flood: {status('VmRSS')} MiB (peak {status('VmHWM')} MiB)")
print(f"   fresh logins: median {statistics.median(times):.0f} ms, slowest {max(times):.0f} ms")
for s in idle + bodies:
    s.close()
PY
stop_panel

start_panel --nofile=64:64
echo "2. at the limit of open files: 64 descriptors, 1,000 clients"
python3 - "$pid" <<'PY'
import os, resource, socket, sys, time

pid = int(sys.argv[1])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
tick = os.sysconf("SC_CLK_TCK")

def cpu():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick

held = [socket.create_connection(("127.0.0.1", 8800)) for _ in range(1000)]
time.sleep(1)
before = cpu()
time.sleep(5)
print(f"   CPU while clients wait: {100 * (cpu() - before) / 5:.0f} % of a core")
for s in held:
    s.close()
closed = time.perf_counter()
while True:
    try:
        s = socket.create_connection(("127.0.0.1", 8800), timeout=1)
        s.sendall(b"POST /api/auth/logout HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        s.settimeout(1)
        if s.recv(12) == b"HTTP/1.1 200":
            break
    except OSError:
        pass
    time.sleep(0.01)
print(f"   served again {1000 * (time.perf_counter() - closed):.0f} ms after the clients closed")
PY
stop_panel
