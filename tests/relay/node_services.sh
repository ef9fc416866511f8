# shellcheck shell=bash
# Behaviour of the systemctl stub: units xray-node-<id> really run their
# ExecStart (the fake Xray) as a process of the simulated server, so a start
# fails when a port is taken and is-active tells the truth. Every other unit
# behaves as before: the call succeeds silently. Sourced by the stub with the
# call's arguments.
units=/run/velmora-relay/units
[[ -d $units ]] || mkdir -p "$units"

unit_pid() { cat "$units/$1.pid" 2>/dev/null; }
# Builtins only: a relay's statistics read asks this once per node.
alive() {
  local p=''
  [[ -f $units/$1.pid ]] && read -r p <"$units/$1.pid"
  [[ -n $p ]] && kill -0 "$p" 2>/dev/null
}
stop_unit() {
  local p i
  p=$(unit_pid "$1")
  rm -f "$units/$1.pid"
  [[ -n $p ]] || return 0
  kill "$p" 2>/dev/null || return 0
  for ((i = 0; i < 40; i++)); do
    kill -0 "$p" 2>/dev/null || return 0
    sleep 0.05
  done
}
start_unit() {
  local file=/etc/systemd/system/$1.service cmd
  if [[ ! -f $file ]]; then
    echo "Failed to start $1.service: Unit $1.service not found." >&2
    return 5
  fi
  cmd=$(sed -n 's/^ExecStart=//p' "$file")
  : >"$units/$1.log"
  setsid bash -c "exec $cmd" </dev/null >>"$units/$1.log" 2>&1 &
  echo $! >"$units/$1.pid"
  # Unlike systemd, wait until the process is up (or gone), so that a test
  # that sets counters right after a restart finds them kept.
  local i
  for ((i = 0; i < 100; i++)); do
    grep -q started "$units/$1.log" 2>/dev/null && return 0
    alive "$1" || return 0
    sleep 0.05
  done
}

verb=${1:-}
shift || true
quiet=0
names=()
for a in "$@"; do
  case $a in
    -q | --quiet) quiet=1 ;;
    -*) ;;
    *) names+=("${a%.service}") ;;
  esac
done
unit=${names[0]:-}
if [[ $verb == is-active && ${#names[@]} -gt 1 ]]; then
  # One state a unit, in order; success when any is active (as systemd).
  status=3
  for n in "${names[@]}"; do
    if [[ $n == xray-node-* ]] && alive "$n"; then
      ((quiet)) || echo active
      status=0
    else
      ((quiet)) || echo inactive
    fi
  done
  exit "$status"
fi
[[ $unit == xray-node-* ]] || exit 0

case $verb in
  start | restart)
    stop_unit "$unit"
    start_unit "$unit"
    exit
    ;;
  try-restart)
    if alive "$unit"; then
      stop_unit "$unit"
      start_unit "$unit"
    fi
    exit
    ;;
  stop)
    stop_unit "$unit"
    exit 0
    ;;
  is-active)
    if alive "$unit"; then
      ((quiet)) || echo active
      exit 0
    fi
    ((quiet)) || echo failed
    exit 3
    ;;
  status)
    echo "● $unit.service - Xray Node ${unit#xray-node-}"
    if alive "$unit"; then
      echo "     Active: active (running)"
      exit 0
    fi
    echo "     Active: failed (Result: exit-code)"
    tail -n 5 "$units/$unit.log" 2>/dev/null
    exit 3
    ;;
esac
exit 0
