#!/usr/bin/env bash
# The front-end's weight and first paint: bytes of the login page and of the
# dashboard after signing in, and paint times on Chromium's "Fast 3G"
# profile, against the release executable with the built front-end, on
# loopback in a network namespace of its own. Prints figures; asserts nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [[ "${1:-}" != inner ]]; then
  ./scripts/install-deps.sh
  ./scripts/build-web.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build --target velmora >/dev/null
  exec unshare --net bash "$0" inner
fi

ip link set lo up
work=$(mktemp -d)
panel_pid=
cleanup() {
  [[ -n $panel_pid ]] && kill "$panel_pid" 2>/dev/null && wait "$panel_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/panel/_internal"
cp build/velmora "$work/panel/velmora"
cp -r static "$work/panel/_internal/static"
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
printf 'ADMIN_PASSWORD=%s\n' "$password" > "$work/panel/.env"
(cd "$work/panel" && exec env -u ADMIN_PASSWORD ./velmora > "$work/panel.log" 2>&1) &
panel_pid=$!
source "$root/bench/lib.sh"
wait_for http://127.0.0.1:8800/api/health

cd web
VELMORA_URL=http://127.0.0.1:8800 VELMORA_PASSWORD=$password node bench/first-paint.js
