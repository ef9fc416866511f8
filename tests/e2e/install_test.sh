#!/usr/bin/env bash
# scripts/install.sh without a running systemd: installs, upgrades and removes
# the panel in a scratch root (--root), checking the files, their owners and
# modes, and the unit with systemd-analyze. It runs in a mount namespace of its
# own where systemctl, useradd and the like are trip wires: a call that would
# act on this machine instead of the scratch root is refused and reported
# (and a network namespace: nothing it starts can reach anything).
set -euo pipefail
exe=$(readlink -f "$1")
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

if [[ "${2:-}" != inner ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  unshare --mount --net --propagation private bash "$0" "$exe" inner "$work"
  exit $?
fi
work=$3
root=$work/root
base=$root/opt/velmora

# ------------------------------------------------ trip wires over the machine's tools
# Each passes a call on to the real program only when it names the scratch
# root (--root DIR or --root=DIR); any other call is logged and refused.
mkdir -p "$work/real" "$work/wires"
: > "$work/host-calls.log"
for tool in systemctl useradd userdel usermod groupadd groupdel; do
  path=$(command -v "$tool") || continue
  path=$(readlink -f "$path")
  touch "$work/real/$tool"
  mount --bind "$path" "$work/real/$tool"
  cat > "$work/wires/$tool" <<EOF
#!/bin/bash
for a in "\$@"; do
  case "\$a" in --root=$work/root* | $work/root*) exec "$work/real/$tool" "\$@" ;; esac
done
echo "$tool \$*" >> "$work/host-calls.log"
exit 1
EOF
  chmod +x "$work/wires/$tool"
  mount --bind "$work/wires/$tool" "$path"
done
snapshot() {
  sha256sum /etc/passwd /etc/group /etc/shadow /etc/gshadow
  ls -la /etc/systemd/system /etc/systemd/system/multi-user.target.wants 2>/dev/null || true
  ls -la /opt
}
snapshot > "$work/host-before.txt"
no_host_changes() {
  [[ ! -s "$work/host-calls.log" ]] || fail "calls that would act on this machine: $(cat "$work/host-calls.log")"
  snapshot | diff "$work/host-before.txt" - || fail "this machine's users, units or /opt changed"
}

# ------------------------------------------------ a scratch root with its own users
new_root() {
  mkdir -p "$1/etc"
  printf 'root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n' > "$1/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' > "$1/etc/group"
  printf 'root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n' > "$1/etc/shadow"
  printf 'root:*::\nnogroup:*::\n' > "$1/etc/gshadow"
}
new_root "$root"
mkdir -p "$work/static/assets"
echo '<!doctype html><title>panel</title>' > "$work/static/index.html"
echo 'console.log(1)' > "$work/static/assets/app.js"

install_into() { "$src/scripts/install.sh" --root "$root" --binary "$exe" --static "$work/static"; }

# ------------------------------------------------ 1. first installation
install_into > "$work/out.txt" 2> "$work/err.txt" || { cat "$work/out.txt" "$work/err.txt"; fail "the installation failed"; }
no_host_changes

password=$(sed -n 's/^    Password: //p' "$work/out.txt")
[[ "$password" =~ ^[A-Za-z0-9]{20}$ ]] || fail "the password is printed once: $(cat "$work/out.txt")"
grep -q "velmora.service was not started: it was installed into $root" "$work/err.txt" ||
  fail "no word that the service was not started: $(cat "$work/err.txt")"
grep -q "systemctl enable --now velmora" "$work/err.txt" || fail "no word on how to start it"

entry=$(grep '^velmora:' "$root/etc/passwd") || fail "no velmora user in the scratch root"
IFS=: read -r _ _ uid gid _ home shell <<<"$entry"
((uid > 0 && uid < 1000)) || fail "velmora is a system user: $entry"
[[ $home == /nonexistent && $shell == /usr/sbin/nologin ]] || fail "velmora has no home and no login: $entry"
grep -q "^velmora:x:$gid:" "$root/etc/group" || fail "velmora has its own group"
! getent passwd velmora >/dev/null || fail "a velmora user appeared on this machine"

# mode owner group of each path
expect() {
  local path=$1 want=$2 got
  got=$(stat -c '%a %u %g' "$base/$path") || fail "$path is missing"
  [[ "$got" == "$want" ]] || fail "$path: '$got', expected '$want'"
}
expect . "770 0 $gid"
expect velmora "755 0 0"
expect _internal "755 0 0"
expect _internal/static "755 0 0"
expect _internal/static/assets/app.js "644 0 0"
expect _internal/logs "700 $uid $gid"
expect data "700 $uid $gid"
expect .env "600 $uid $gid"
cmp -s "$exe" "$base/velmora" || fail "the executable is a copy of --binary"
cmp -s "$work/static/index.html" "$base/_internal/static/index.html" || fail "the front-end is a copy of --static"
[[ -z "$(find "$base" -name '.new.*')" ]] || fail "a staging folder was left behind"

# .env: the password only as a bcrypt hash that matches it, a random key, the interval.
env_file=$base/.env
! grep -rqF "$password" "$root" || fail "the clear password was written to a file"
hash=$(sed -n 's/^ADMIN_PASSWORD=//p' "$env_file")
[[ "$hash" == "\$2b\$12\$"* ]] || fail "ADMIN_PASSWORD is a bcrypt hash: $hash"
python3 -c 'import crypt, sys; sys.exit(crypt.crypt(sys.argv[1], sys.argv[2]) != sys.argv[2])' "$password" "$hash" \
  2>/dev/null || fail "the stored hash does not match the printed password"
grep -Eq '^SECRET_KEY=[0-9a-f]{96}$' "$env_file" || fail "SECRET_KEY is 48 random bytes in hex"
grep -qx 'TRAFFIC_CHECK_INTERVAL=300' "$env_file" || fail "TRAFFIC_CHECK_INTERVAL=300"

# The unit names the installation as the running system sees it, and is enabled.
unit=$root/etc/systemd/system/velmora.service
grep -qx 'ExecStart=/opt/velmora/velmora' "$unit" || fail "ExecStart names /opt/velmora/velmora"
{ grep -qx 'User=velmora' "$unit" && grep -qx 'Restart=on-failure' "$unit"; } || fail "User=velmora, Restart=on-failure"
! grep -q '@PREFIX@\|/tmp/' "$unit" || fail "the unit holds an unreplaced or scratch path"
[[ "$(readlink "$root/etc/systemd/system/multi-user.target.wants/velmora.service")" == /etc/systemd/system/velmora.service ]] ||
  fail "the unit is enabled (multi-user.target wants it)"

# systemd's own checks, with the scratch root's /opt in place of this machine's
# (only in this mount namespace) so that ExecStart and the paths exist.
analyze() {
  mount --bind "$root/opt" /opt
  local status=0
  systemd-analyze verify "$unit" > "$work/verify.txt" 2>&1 || status=1
  # An exposure of at most 2.0 of 10: "OK" in systemd's words; without the
  # sandboxing it would be 9.2 ("UNSAFE").
  systemd-analyze security --offline=yes --threshold=20 "$unit" > "$work/security.txt" 2>&1 || status=2
  umount /opt
  case $status in
    1) fail "systemd-analyze verify: $(cat "$work/verify.txt")" ;;
    2) fail "systemd-analyze security: $(grep -v '^✓' "$work/security.txt")" ;;
  esac
  [[ ! -s "$work/verify.txt" ]] || fail "systemd-analyze verify warns: $(cat "$work/verify.txt")"
}
analyze

# ------------------------------------------------ 2. a second run upgrades, keeping .env
env_sum=$(sha256sum < "$env_file")
echo 'console.log(2)' > "$work/static/assets/app.js"
install_into > "$work/out2.txt" 2> "$work/err2.txt" || { cat "$work/out2.txt" "$work/err2.txt"; fail "the upgrade failed"; }
no_host_changes
grep -q "upgrading" "$work/out2.txt" || fail "a second run is an upgrade: $(cat "$work/out2.txt")"
! grep -q "Password:" "$work/out2.txt" || fail "an upgrade prints no new password"
[[ "$(sha256sum < "$env_file")" == "$env_sum" ]] || fail "the upgrade changed .env"
grep -q 'console.log(2)' "$base/_internal/static/assets/app.js" || fail "the upgrade installs the new front-end"
grep -q 'console.log(1)' "$base/_internal/previous/static/assets/app.js" || fail "the old front-end is kept"
cmp -s "$exe" "$base/_internal/previous/velmora" || fail "the old executable is kept"
expect . "770 0 $gid"
expect .env "600 $uid $gid"

# ------------------------------------------------ 3. another folder: the unit follows it
new_root "$work/root2"
"$src/scripts/install.sh" --root "$work/root2" --prefix /srv/panel --binary "$exe" --static "$work/static" \
  > /dev/null 2>&1 || fail "the installation into /srv/panel failed"
unit2=$work/root2/etc/systemd/system/velmora.service
{ grep -qx 'ExecStart=/srv/panel/velmora' "$unit2" && grep -qx 'ReadWritePaths=/srv/panel' "$unit2"; } ||
  fail "the unit names the installation folder: $(grep -e Paths= -e Exec "$unit2")"
[[ -x "$work/root2/srv/panel/velmora" && -f "$work/root2/srv/panel/.env" ]] || fail "nothing installed in /srv/panel"

# ------------------------------------------------ 4. uninstall, then purge
"$src/scripts/install.sh" --root "$root" --uninstall > "$work/out4.txt" 2>&1 || { cat "$work/out4.txt"; fail "--uninstall failed"; }
no_host_changes
[[ ! -e "$unit" && ! -L "$root/etc/systemd/system/multi-user.target.wants/velmora.service" ]] ||
  fail "--uninstall leaves the unit or its link"
[[ ! -e "$base/velmora" && ! -e "$base/_internal/static" && ! -e "$base/_internal/previous" ]] ||
  fail "--uninstall leaves program files: $(ls -a "$base" "$base/_internal")"
[[ -d "$base/data" && "$(sha256sum < "$env_file")" == "$env_sum" ]] || fail "--uninstall keeps data/ and .env"
grep -q '^velmora:' "$root/etc/passwd" || fail "--uninstall keeps the user"

"$src/scripts/install.sh" --root "$root" --uninstall --purge > "$work/out5.txt" 2>&1 || { cat "$work/out5.txt"; fail "--purge failed"; }
no_host_changes
[[ ! -e "$base" ]] || fail "--purge leaves $base"
! grep -q '^velmora:' "$root/etc/passwd" "$root/etc/group" || fail "--purge leaves the user or its group"
echo ok
