#!/usr/bin/env bash
# scripts/install.sh and scripts/restore.sh on a real systemd: a Debian 12
# container booted with systemd-nspawn from a cached debootstrap root, behind a
# throwaway overlay and on a private network (the panel is reached from inside
# with nsenter and curl on 127.0.0.1). Installs the Release executable, then
# restarts, kills, upgrades (with data), fails an upgrade, restores a backup and
# uninstalls. Last, the installer in a plain chroot of the same root, where no
# systemd runs.
#
# The Release executable comes from VELMORA_RELEASE_EXE (scripts/test.sh builds
# build/velmora and sets it); without it the test is skipped. The argument that
# ctest passes (the sanitized build's executable) is not used.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }

release=${VELMORA_RELEASE_EXE:-}
if [[ -z "$release" ]]; then
  echo "SKIP: VELMORA_RELEASE_EXE names no Release executable (scripts/test.sh builds build/velmora and sets it)"
  exit 77
fi
release=$(readlink -f "$release")
[[ -x "$release" ]] || fail "VELMORA_RELEASE_EXE=$release is not an executable"
[[ -f "$src/static/index.html" ]] || fail "no front-end in $src/static (scripts/build-web.sh)"
version=$("$release" --version) || fail "$release --version failed"

rootfs=$("$src/tests/install/container_root.sh" "$release")

work=$(mktemp -d /var/tmp/velmora-systemd-test.XXXXXX)
nspawn_pid=
stop_container() {
  [[ -n "$nspawn_pid" ]] || return 0
  if kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid=
}
trap 'stop_container; rm -rf "$work"' EXIT

# What the container sees, read-only, at /velmora-src.
mkdir -p "$work/src/scripts"
cp "$src"/scripts/{install.sh,restore.sh,service-common.sh,velmora.service.in} "$work/src/scripts/"
cp -R "$src/static" "$work/src/static"
cp "$release" "$work/src/velmora"
# The next version for the upgrade: the same program with other bytes (the
# trailing ones, which the loader ignores), and a front-end with a mark.
cp "$release" "$work/src/velmora-next"
printf 'next' >> "$work/src/velmora-next"
cp -R "$src/static" "$work/src/static-next"
echo '<!-- next -->' >> "$work/src/static-next/index.html"
cp "$src/tests/install/failing-velmora" "$work/src/failing-velmora"

step "booting the container"
systemd-nspawn -q -D "$rootfs" --volatile=overlay -b --register=no --keep-unit --private-network \
  --bind-ro="$work/src:/velmora-src" > "$work/console.log" 2>&1 &
nspawn_pid=$!
# The container's init: the child of systemd-nspawn, once it has become systemd.
leader=
for _ in $(seq 1 300); do
  read -r leader comm < <(ps -o pid=,comm= --ppid "$nspawn_pid") || true
  [[ "${comm:-}" != systemd ]] || break
  leader=
  kill -0 "$nspawn_pid" 2>/dev/null || { cat "$work/console.log"; fail "systemd-nspawn exited"; }
  sleep 0.1
done
[[ -n "$leader" ]] || fail "no systemd under systemd-nspawn $nspawn_pid"

# A command inside the container, in all of its namespaces.
c() { nsenter -t "$leader" -m -u -i -n -p -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
# Until its bus socket exists, systemctl answers nothing.
state=
for _ in $(seq 1 180); do
  state=$(c systemctl is-system-running 2>/dev/null) || true
  [[ "$state" != running && "$state" != degraded ]] || break
  sleep 0.5
done
case "$state" in
  running) ;;
  degraded) echo "note: the container runs degraded: $(c systemctl --failed --no-legend --plain)" ;;
  *) tail -n 40 "$work/console.log"; fail "the container's systemd did not come up: '$state'" ;;
esac

json() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
health() { c curl -fsS -m 5 http://127.0.0.1:8800/api/health; }
wait_health() {
  for _ in $(seq 1 60); do
    health > /dev/null 2>&1 && return 0
    sleep 0.5
  done
  c systemctl status velmora --no-pager -l >&2 || true
  fail "the panel did not answer /api/health: $*"
}
api() {  # METHOD PATH [BODY]: the body of a 2xx answer
  local args=(-fsS -m 120 -X "$1" -H "Authorization: Bearer $token")
  [[ -z "${3:-}" ]] || args+=(-H 'Content-Type: application/json' --data "$3")
  c curl "${args[@]}" "http://127.0.0.1:8800$2"
}
login() {
  c curl -fsS -m 30 -X POST -H 'Content-Type: application/json' --data "{\"password\":\"$1\"}" \
    http://127.0.0.1:8800/api/auth/login | json access_token
}
main_pid() { c systemctl show -p MainPID --value velmora; }
sums() { c sha256sum /opt/velmora/.env /opt/velmora/data/.encryption_key /opt/velmora/data/known_hosts; }
installer() { c /velmora-src/scripts/install.sh "$@"; }

# ------------------------------------------------ first installation
step "first installation"
installer --binary /velmora-src/velmora > "$work/install.out" 2> "$work/install.err" ||
  { cat "$work/install.out" "$work/install.err"; fail "the installation failed"; }
password=$(sed -n 's/^    Password: //p' "$work/install.out")
[[ -n "$password" ]] || fail "no password printed: $(cat "$work/install.out")"
[[ "$(c systemctl is-active velmora)" == active && "$(c systemctl is-enabled velmora)" == enabled ]] ||
  fail "velmora.service is not active and enabled"
answer=$(health) || fail "no health answer after the installation"
[[ "$(json status <<<"$answer") $(json version <<<"$answer")" == "ok ${version#Velmora }" ]] || fail "health answer: $answer"

# The sandbox is in force on the running process.
pid=$(main_pid)
[[ "$(c stat -c %U "/proc/$pid")" == velmora ]] || fail "the panel does not run as velmora"
status=$(c cat "/proc/$pid/status")
grep -q '^NoNewPrivs:[[:space:]]*1$' <<<"$status" || fail "NoNewPrivileges is not in force"
grep -q '^CapBnd:[[:space:]]*0000000000000000$' <<<"$status" || fail "the capability bounding set is not empty"
grep -q '^Seccomp:[[:space:]]*2$' <<<"$status" || fail "no system call filter"
# As the service user in the service's own mount namespace: the program's files
# can be neither changed nor removed, though the base folder takes new files.
as_service() { c nsenter -t "$pid" -m -- setpriv --reuid=velmora --regid=velmora --clear-groups -- sh -c "$1" 2>/dev/null; }
as_service 'echo x > /opt/velmora/probe && rm /opt/velmora/probe' || fail "the service cannot write in its base folder"
for attempt in 'rm -f /opt/velmora/velmora' 'mv /opt/velmora/_internal /opt/velmora/moved' \
  ': > /opt/velmora/_internal/static/index.html' 'echo x > /opt/velmora/_internal/planted'; do
  ! as_service "$attempt" || fail "the service user could: $attempt"
done

step "data through the API: a customer, a password change, an SSH test"
token=$(login "$password") || fail "cannot log in with the printed password"
customer=$(api POST /api/customers '{"name":"Kept across upgrades"}' | json id)
new_password=Changed-$RANDOM-password
api POST /api/auth/change-password "{\"old_password\":\"$password\",\"new_password\":\"$new_password\"}" > /dev/null ||
  fail "the password change could not rewrite .env"
token=$(login "$new_password") || fail "cannot log in with the changed password"
[[ "$(c stat -c '%a %U %G' /opt/velmora/.env)" == "600 velmora velmora" ]] || fail ".env after the change: $(c stat -c '%a %U %G' /opt/velmora/.env)"
c test ! -e /opt/velmora/.env.tmp || fail ".env.tmp left behind"
c useradd -m -s /bin/bash relay
echo 'relay:Relay-pass-1' | c chpasswd
server=$(api POST /api/servers '{"name":"local","ip":"localhost","ssh_port":22,"ssh_user":"relay","ssh_password":"Relay-pass-1"}' | json id)
result=$(api POST "/api/servers/$server/test")
[[ "$(json success <<<"$result")" == True ]] || fail "the SSH test from the service failed: $result"
[[ "$(c stat -c '%a %U' /opt/velmora/data/known_hosts)" == "600 velmora" ]] || fail "known_hosts was not written by the service"
[[ "$(c stat -c '%a %U' /opt/velmora/_internal/logs/app.log)" == "600 velmora" ]] ||
  fail "the service did not create its log files"
for where in /opt/velmora /etc /var/log /root; do
  ! c grep -rqF "$password" "$where" 2>/dev/null || fail "the installer's clear password is in a file under $where"
done
c journalctl --no-pager -q > "$work/journal.txt"
! grep -qF "$password" "$work/journal.txt" || fail "the clear password is in the journal"

# ------------------------------------------------ restarts
step "systemctl restart, then SIGKILL of the main process"
c systemctl restart velmora
wait_health "after systemctl restart"
pid=$(main_pid)
c kill -KILL "$pid"
sleep 1
wait_health "after SIGKILL of $pid"
[[ "$(main_pid)" != "$pid" && "$(c systemctl show -p NRestarts --value velmora)" -ge 1 ]] ||
  fail "Restart=on-failure did not start a new process"

# ------------------------------------------------ upgrade over data
step "upgrade in place"
before=$(sums)
installer --binary /velmora-src/velmora-next --static /velmora-src/static-next > "$work/upgrade.out" 2> "$work/upgrade.err" ||
  { cat "$work/upgrade.out" "$work/upgrade.err"; fail "the upgrade failed"; }
backup=$(sed -n 's/^\[\*\] backup taken: //p' "$work/upgrade.out")
[[ "$backup" == /opt/velmora/data/backups/velmora-backup-*.tar.gz ]] || fail "no backup named: $(cat "$work/upgrade.out")"
[[ "$(c stat -c %U "$backup")" == velmora ]] || fail "the backup was not taken as velmora"
! grep -q Password: "$work/upgrade.out" || fail "an upgrade prints a new password"
[[ "$(sums)" == "$before" ]] || fail "the upgrade changed .env, the key file or known_hosts"
wait_health "after the upgrade"
token=$(login "$new_password") || fail "the password does not work after the upgrade"
[[ "$(api GET "/api/customers/$customer" | json name)" == "Kept across upgrades" ]] || fail "the customer is gone"
c cmp -s /velmora-src/velmora-next /opt/velmora/velmora || fail "the upgrade did not install the new executable"
c cmp -s /velmora-src/velmora /opt/velmora/_internal/previous/velmora || fail "the previous executable is not kept"
[[ "$(c curl -fsS -m 5 http://127.0.0.1:8800/)" == *'<!-- next -->'* ]] || fail "the panel does not serve the new front-end"

step "a failed upgrade rolls back"
if installer --binary /velmora-src/failing-velmora --health-timeout 20 > "$work/failed.out" 2> "$work/failed.err"; then
  fail "an upgrade to a program that does not start succeeded"
fi
grep -q "upgrade failed: rolled back to $version" "$work/failed.err" || fail "no roll-back message: $(cat "$work/failed.err")"
grep -q "the database cannot be migrated" "$work/failed.err" || fail "the failed version's own words are not shown"
c cmp -s /velmora-src/velmora-next /opt/velmora/velmora || fail "the old executable is not back"
[[ "$(c curl -fsS -m 5 http://127.0.0.1:8800/)" == *'<!-- next -->'* ]] || fail "the old front-end is not back"
[[ "$(c systemctl is-active velmora)" == active ]] || fail "velmora.service does not run after the roll-back"
wait_health "after the roll-back"
token=$(login "$new_password") || fail "cannot log in after the roll-back"
[[ "$(api GET "/api/customers/$customer" | json name)" == "Kept across upgrades" ]] ||
  fail "the roll-back did not restore the database that the failed version spoiled"
[[ "$(sums)" == "$before" ]] || fail "the failed upgrade changed .env, the key file or known_hosts"

# ------------------------------------------------ restore.sh
step "restore.sh: a backup of the installation's, then an archive from elsewhere"
c cp "$backup" /root/from-elsewhere.tar.gz
restore() {  # ARCHIVE: restores it over a customer made just before, which must go
  local later
  later=$(api POST /api/customers '{"name":"Made after the backup"}' | json id)
  c /velmora-src/scripts/restore.sh "$1" > "$work/restore.out" 2>&1 || { cat "$work/restore.out"; fail "restore.sh $1 failed"; }
  { grep -q "stopping velmora.service" "$work/restore.out" && grep -q "velmora.service answers again" "$work/restore.out"; } ||
    fail "restore.sh did not stop and restart the service: $(cat "$work/restore.out")"
  token=$(login "$new_password")
  [[ "$(api GET "/api/customers/$customer" | json name)" == "Kept across upgrades" ]] || fail "the restore lost the customer"
  ! api GET "/api/customers/$later" > /dev/null 2>&1 || fail "the customer made after the backup survived the restore"
}
restore "$backup"
! grep -q "copied" "$work/restore.out" || fail "a backup in data/backups was copied: $(cat "$work/restore.out")"
restore /root/from-elsewhere.tar.gz
grep -q "copied /root/from-elsewhere.tar.gz to /opt/velmora/data/backups/from-elsewhere.tar.gz" "$work/restore.out" ||
  fail "an archive from elsewhere is not copied among the backups: $(cat "$work/restore.out")"

# ------------------------------------------------ uninstall
step "uninstall, then purge"
installer --uninstall > "$work/uninstall.out" 2>&1 || { cat "$work/uninstall.out"; fail "--uninstall failed"; }
[[ "$(c systemctl show -p LoadState --value velmora)" == not-found ]] || fail "the unit is still loaded"
! health > /dev/null 2>&1 || fail "something still answers on port 8800"
c test ! -e /opt/velmora/velmora -a ! -e /opt/velmora/_internal/static || fail "program files left"
c test -s /opt/velmora/data/app.db -a -s /opt/velmora/.env || fail "--uninstall removed the data or .env"
c getent passwd velmora > /dev/null || fail "--uninstall removed the user"
installer --uninstall --purge > "$work/purge.out" 2>&1 || { cat "$work/purge.out"; fail "--purge failed"; }
c test ! -e /opt/velmora || fail "--purge left /opt/velmora"
! c getent passwd velmora > /dev/null || fail "--purge left the user"

stop_container

# ------------------------------------------------ a plain chroot: no systemd runs
step "installation into a chroot without systemd"
mkdir -p "$work/upper" "$work/overlay-work" "$work/chroot"
# shellcheck disable=SC2016 # the inner script expands its own arguments
unshare --mount --propagation private bash -c '
  set -e
  work=$1
  mount -t overlay overlay -o "lowerdir=$2,upperdir=$work/upper,workdir=$work/overlay-work" "$work/chroot"
  mount -t proc proc "$work/chroot/proc"
  mount --rbind /dev "$work/chroot/dev"
  mkdir -p "$work/chroot/velmora-src"
  mount --bind -o ro "$work/src" "$work/chroot/velmora-src"
  exec chroot "$work/chroot" /velmora-src/scripts/install.sh --binary /velmora-src/velmora
' _ "$work" "$rootfs" > "$work/chroot.out" 2> "$work/chroot.err" ||
  { cat "$work/chroot.out" "$work/chroot.err"; fail "the installation into a chroot failed"; }
{ grep -q "velmora.service was not started: systemd is not running here" "$work/chroot.err" &&
  grep -q "systemctl enable --now velmora" "$work/chroot.err"; } ||
  fail "no word that the service could not start, and how to start it: $(cat "$work/chroot.err")"
grep -q "^velmora:" "$work/upper/etc/passwd" || fail "no velmora user in the chroot"
[[ "$(readlink "$work/upper/etc/systemd/system/multi-user.target.wants/velmora.service")" == /etc/systemd/system/velmora.service ]] ||
  fail "the unit is not enabled in the chroot"
[[ -x "$work/upper/opt/velmora/velmora" && -f "$work/upper/opt/velmora/.env" ]] || fail "nothing installed in the chroot"
echo ok
