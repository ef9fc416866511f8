#!/usr/bin/env bash
# Browser tests of the front-end against the real panel: a packaged copy of
# the executable with the built front-end in a base folder of its own, the
# relay simulator for SSH, and headless Chromium, all inside a network
# namespace of this test (the panel always listens on port 8800).
# Usage: run.sh VELMORA_EXE RELAY_SIMULATOR_EXE [vitest arguments...]
# VELMORA_SCREENSHOTS=dir keeps a screenshot of every page there.
set -euo pipefail
web=$(cd "$(dirname "$0")/.." && pwd)
root=$(dirname "$web")

if [[ "${VELMORA_E2E_NETNS:-}" != 1 ]]; then
  exec unshare --net env VELMORA_E2E_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

exe=$(readlink -f "$1")
relay_exe=$(readlink -f "$2")
shift 2
[[ -f "$root/static/index.html" ]] || { echo "the front-end is not built: run npm run build in web/" >&2; exit 1; }

work=$(mktemp -d)
panel_pid=
relay_pid=
cleanup() {
  # The relay simulator takes its namespaces down itself once its input
  # closes; a signal is only the fallback.
  exec 3>&- 2>/dev/null || true
  if [[ -n $relay_pid ]]; then
    for _ in $(seq 1 100); do kill -0 "$relay_pid" 2>/dev/null || break; sleep 0.2; done
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
  fi
  if [[ -n $panel_pid ]]; then
    kill "$panel_pid" 2>/dev/null || true
    wait "$panel_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The panel as an operator installs it: executable, _internal/static, .env.
panel=$work/panel
mkdir -p "$panel/_internal"
cp "$exe" "$panel/velmora"
cp -r "$root/static" "$panel/_internal/static"
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
printf 'ADMIN_PASSWORD=%s\n' "$password" > "$panel/.env"
# The panel on UTC, the browsers of the tests elsewhere: times must cross zones.
(cd "$panel" && exec env -u ADMIN_PASSWORD -u DISPLAY -u WAYLAND_DISPLAY TZ=UTC ./velmora > "$work/panel.log" 2>&1) &
panel_pid=$!

mkfifo "$work/relay.in"
"$relay_exe" < "$work/relay.in" > "$work/relay.out" 2> "$work/relay.err" &
relay_pid=$!
exec 3> "$work/relay.in"

ready=
for _ in $(seq 1 300); do
  if [[ -z $ready ]] && curl -s -o /dev/null -X POST http://127.0.0.1:8800/api/auth/logout; then ready=1; fi
  [[ -n $ready && -s "$work/relay.out" ]] && break
  sleep 0.2
done
[[ -n $ready ]] || { cat "$work/panel.log" >&2; echo "the panel did not start" >&2; exit 1; }
read -r relay_port relay_password < "$work/relay.out" || { cat "$work/relay.err" >&2; echo "the relay simulator did not start" >&2; exit 1; }

export VELMORA_URL=http://127.0.0.1:8800 VELMORA_PASSWORD=$password
export RELAY_PORT=$relay_port RELAY_PASSWORD=$relay_password VELMORA_BASE=$panel
# Commands for the simulator (counters of its Xray, its services, its files)
# go into its input; each is answered by one line appended to its output.
export RELAY_COMMANDS=$work/relay.in RELAY_ANSWERS=$work/relay.out
status=0
(cd "$web" && exec 3>&- && npx vitest run --config vitest.e2e.config.js "$@") || status=$?
if ((status)); then
  echo "--- panel output (last lines) ---" >&2
  tail -n 40 "$work/panel.log" >&2
fi
exit $status
