# Helpers that scripts/install.sh and scripts/restore.sh share: messages, the
# service user, the service's state and its health check. Sourced, not run.
# shellcheck shell=bash

SERVICE=velmora
SERVICE_USER=velmora
HEALTH_URL=http://127.0.0.1:8800/api/health

say() { printf '[*] %s\n' "$*"; }
warn() { printf '[!] %s\n' "$*" >&2; }
die() { warn "$@"; exit 1; }

# True when systemd is the running init system of this machine (not in a
# plain chroot or a container without it).
systemd_running() { [[ -d /run/systemd/system ]]; }

service_active() { systemd_running && systemctl is-active --quiet "$SERVICE.service"; }

# Runs a command as the service user, with no supplementary groups and from /,
# the way the service itself would touch the installation's files. The numeric
# ids in $uid and $gid, when set, stand for the user of a scratch root that
# this machine does not know by name.
as_service_user() {
  (cd / && setpriv --reuid="${uid:-$SERVICE_USER}" --regid="${gid:-$SERVICE_USER}" --clear-groups -- "$@")
}

# Waits up to $1 seconds for the panel's health route to answer 200 with
# status "ok" (and, given $2, that version: not some other panel on the port).
# Gives up early once systemd reports the unit failed.
wait_healthy() {
  local deadline=$((SECONDS + $1)) body
  while ((SECONDS < deadline)); do
    if body=$(curl -fsS -m 3 "$HEALTH_URL" 2>/dev/null) && [[ "$body" == *'"status":"ok"'* ]] &&
      [[ -z "${2:-}" || "$body" == *"\"version\":\"$2\""* ]]; then
      return 0
    fi
    if systemd_running && systemctl is-failed --quiet "$SERVICE.service"; then
      return 1
    fi
    sleep 1
  done
  return 1
}

# What the service's processes wrote to the journal since $journal_since (a
# `date +%s`, when set), each line once however often it crashed, indented,
# for a failure message.
recent_journal() {
  systemd_running || return 0
  local since=()
  [[ -z "${journal_since:-}" ]] || since=(--since "@$journal_since")
  journalctl "_SYSTEMD_UNIT=$SERVICE.service" "${since[@]}" -n 200 --no-pager -o cat 2>/dev/null |
    awk '!seen[$0]++' | tail -n 15 | sed 's/^/    /' >&2 || true
}
