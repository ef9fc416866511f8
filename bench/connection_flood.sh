#!/usr/bin/env bash
# The panel under a flood of connections, in a network namespace of its own
# (needs root), on a release build:
#   1. 1,000 idle connections, 300 more from one address, 200 partial bodies
#      to public routes (the login, the subscription, the health check, an
#      unknown path) and 200 anonymous partial 1 MiB bodies to a protected
#      route: the panel's resident memory, and how long logins from another
#      address take; with the default connection cap and with 256;
#   2. wrong passwords from rotating addresses while the operator logs in;
#   3. at the limit of open files (64 descriptors, far more clients): the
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
# Stored as an installation stores it: a bcrypt hash, so that each wrong
# password costs what it costs there.
password_hash=$(echo flood-bench | "$root/build-bench/velmora" --hash-password)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_panel() {  # prlimit argument, then environment assignments...
  local limit=$1
  shift
  rm -rf "$work/panel" && mkdir -p "$work/panel"
  cp "$root/build-bench/velmora" "$work/panel/velmora"
  (cd "$work/panel" && exec prlimit "$limit" env ADMIN_PASSWORD="$password_hash" "$@" ./velmora > "$work/panel.log" 2>&1) &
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

flood() {  # label, extra environment...
  local label=$1
  shift
  start_panel --nofile="$(ulimit -Hn)" "$@"
  echo "1. $label: 1,000 idle connections, 300 more from one address, 200 partial bodies to public"
  echo "   routes and 200 anonymous partial 1 MiB bodies to a protected one; logins from another address"
  python3 - "$pid" <<'PY'
import json, resource, socket, statistics, sys, time

pid = int(sys.argv[1])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def status(field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) // 1024
    return 0

def connect(source):
    return socket.create_connection(("127.0.0.1", 8800), source_address=(source, 0))

def login_ms():
    body = json.dumps({"password": "flood-bench"}).encode()
    started = time.perf_counter()
    s = connect("127.0.0.1")
    s.sendall(b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\n"
              b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    answer = b""
    while chunk := s.recv(65536):
        answer += chunk
    s.close()
    assert answer.startswith(b"HTTP/1.1 200"), answer[:200]
    return (time.perf_counter() - started) * 1000

def send_part(s, data):
    s.setblocking(False)
    try:
        s.send(data)
    except BlockingIOError:
        pass

print(f"   RSS at rest: {status('VmRSS')} MiB")
# The first login since the start is a bcrypt check; later ones need none.
print(f"   the first login, before the flood (a bcrypt check): {login_ms():.0f} ms")
held = []
# Idle connections from 250 addresses, four each.
for i in range(1000):
    held.append(connect(f"127.0.1.{i // 4 + 1}"))
# One address that opens 300 and sends nothing.
for _ in range(300):
    try:
        held.append(connect("127.0.0.9"))
    except OSError:
        pass
# Partial bodies to public routes: logins that never finish their body,
# and 1 MiB bodies to the subscription, the health check and an unknown path.
public = [b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
          b"Content-Length: 4000\r\n\r\n{\"password\": \"",
          b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + b" " * 65536,
          b"GET /api/subscribe/c/abcdef HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + b" " * 65536,
          b"GET /api/health HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + b" " * 65536,
          b"POST /no/such/path HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + b" " * 65536]
for i in range(200):
    s = connect(f"127.0.2.{i // 4 + 1}")
    send_part(s, public[i % len(public)])
    held.append(s)
protected = b"POST /api/servers HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" \
            b"Content-Length: 1048576\r\n\r\n{" + b" " * (256 * 1024)
for i in range(200):
    s = connect(f"127.0.3.{i // 4 + 1}")
    send_part(s, protected)
    held.append(s)
time.sleep(2)
times = [login_ms() for _ in range(20)]
print(f"   RSS with the flood: {status('VmRSS')} MiB (peak {status('VmHWM')} MiB)")
print(f"   logins from another address: first {times[0]:.0f} ms, median {statistics.median(times):.0f} ms, "
      f"slowest {max(times):.0f} ms")
for s in held:
    s.close()
PY
  stop_panel
}

# Clients straight to the panel: loopback is no trusted proxy here.
flood "the default connection cap" TRUSTED_PROXIES=
flood "MAX_CONNECTIONS=256" TRUSTED_PROXIES= MAX_CONNECTIONS=256

start_panel --nofile="$(ulimit -Hn)" TRUSTED_PROXIES=
echo "2. wrong passwords from rotating addresses (16 clients, 5 seconds); the operator logs in meanwhile"
python3 - <<'PY'
import json, statistics, threading, time, socket

def login(source, password):
    body = json.dumps({"password": password}).encode()
    s = socket.create_connection(("127.0.0.1", 8800), source_address=(source, 0))
    s.sendall(b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\n"
              b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    answer = b""
    while chunk := s.recv(65536):
        answer += chunk
    s.close()
    return answer[9:12].decode()

def timed_login():
    started = time.perf_counter()
    status = login("127.0.0.1", "flood-bench")
    assert status == "200", status
    return (time.perf_counter() - started) * 1000

timed_login()  # the operator's password is known from here on
stop = time.monotonic() + 5
answers = {}
lock = threading.Lock()

def flood(n):
    i = 0
    while time.monotonic() < stop:
        status = login(f"127.{10 + n}.{i // 250 % 250 + 1}.{i % 250 + 1}", "wrong-guess")
        i += 1
        with lock:
            answers[status] = answers.get(status, 0) + 1

threads = [threading.Thread(target=flood, args=(n,)) for n in range(16)]
for t in threads:
    t.start()
time.sleep(1)
times = []
while time.monotonic() < stop:
    times.append(timed_login())
    time.sleep(0.1)
for t in threads:
    t.join()
print(f"   flood answers: {', '.join(f'{k}: {v}' for k, v in sorted(answers.items()))}")
print(f"   operator's logins meanwhile: median {statistics.median(times):.0f} ms, slowest {max(times):.0f} ms")
PY
stop_panel

start_panel --nofile=64:64
echo "3. at the limit of open files: 64 descriptors, 1,000 clients"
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
