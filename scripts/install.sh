#!/usr/bin/env bash
# Installs the panel as the systemd service velmora.service (as root on Debian 12):
# builds the Release executable and the front-end, puts them in /opt/velmora,
# writes .env with a random password on the first run, and starts the service.
# Run again over an installation, it upgrades in place: a backup first, then the
# new program, and the old program with the backup's data back if the new one
# does not answer its health check. --uninstall removes it again.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/service-common.sh
. "$src/scripts/service-common.sh"

usage() {
  cat <<EOF
usage: $0 [options]             install, or upgrade the installation in place
       $0 --uninstall [--purge] remove the service and the program

  --prefix DIR          installation folder (/opt/velmora)
  --root DIR            install into DIR as if it were / (a scratch root or an
                        image): the service user goes into DIR's /etc/passwd,
                        the unit into DIR's /etc/systemd/system, nothing is started
  --binary PATH         install this executable instead of building one
  --static DIR          install this front-end folder (default: the source tree's static/)
  --no-build            install build/velmora and static/ as they are
  --health-timeout SEC  how long a started panel has to answer its health check (30)
  --purge               with --uninstall: remove data/, .env, the logs and the user too
  -h, --help            this text

The password of a first installation is printed once and stored only as a
bcrypt hash in PREFIX/.env.
EOF
}

prefix=/opt/velmora
root=
binary=
static=
build=1
action=install
purge=0
health_timeout=30
while (($#)); do
  case "$1" in
    --prefix) prefix=${2:?--prefix needs a folder}; shift ;;
    --root) root=${2:?--root needs a folder}; shift ;;
    --binary) binary=${2:?--binary needs a path}; build=0; shift ;;
    --static) static=${2:?--static needs a folder}; shift ;;
    --no-build) build=0 ;;
    --health-timeout) health_timeout=${2:?--health-timeout needs seconds}; shift ;;
    --uninstall) action=uninstall ;;
    --purge) purge=1 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done

[[ "$prefix" == /* ]] || die "--prefix must be an absolute path: $prefix"
[[ "$health_timeout" =~ ^[0-9]+$ ]] || die "--health-timeout takes a number of seconds"
((purge == 0)) || [[ $action == uninstall ]] || die "--purge goes with --uninstall"
((EUID == 0)) || die "run this as root"
if [[ -n "$root" ]]; then
  root=$(cd "$root" && pwd) || die "no such folder: $root"
  [[ "$root" != / ]] || root=
fi
prefix=${prefix%/}
base=$root$prefix
unit_file=$root/etc/systemd/system/$SERVICE.service
internal=$base/_internal

# systemd of this machine is used only when it runs and the target is this machine.
live_systemd() { [[ -z "$root" ]] && systemd_running; }

# ---------------------------------------------------------------- the user

user_exists() {
  if [[ -n "$root" ]]; then
    grep -q "^$SERVICE_USER:" "$root/etc/passwd" 2>/dev/null
  else
    getent passwd "$SERVICE_USER" >/dev/null
  fi
}

ensure_user() {
  user_exists && return 0
  local root_opt=()
  if [[ -n "$root" ]]; then
    [[ -f "$root/etc/passwd" && -f "$root/etc/group" ]] || die "$root has no etc/passwd and etc/group to add the user to"
    root_opt=(--root "$root")
  fi
  useradd "${root_opt[@]}" --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin --comment "Velmora control panel" "$SERVICE_USER"
  say "created the system user $SERVICE_USER"
}

# Numeric ids, read from the target's own files so that a scratch root never
# resolves names against this machine.
user_ids() {
  if [[ -z "$root" ]]; then
    uid=$(id -u "$SERVICE_USER") && gid=$(id -g "$SERVICE_USER")
  else
    uid=$(awk -F: -v u="$SERVICE_USER" '$1 == u { print $3 }' "$root/etc/passwd")
    gid=$(awk -F: -v u="$SERVICE_USER" '$1 == u { print $4 }' "$root/etc/passwd")
  fi
  [[ -n "$uid" && -n "$gid" ]] || die "cannot read the ids of the user $SERVICE_USER"
}

# ---------------------------------------------------------------- the program

build_release() {
  say "building the Release panel and its front-end"
  (
    cd "$src"
    ./scripts/install-deps.sh
    ./scripts/build-web.sh
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build --target velmora
  )
}

# The new program, copied into a folder of root's alone inside _internal, from
# where each piece is renamed into place.
stage_program() {
  staging=$(mktemp -d "$internal/.new.XXXXXX")
  install -m 0755 -o root -g root "$binary" "$staging/velmora"
  cp -R "$static" "$staging/static"
  chown -R root:root "$staging/static"
  chmod -R u=rwX,go=rX "$staging/static"
}

write_unit() {
  mkdir -p "$(dirname "$unit_file")"
  sed "s|@PREFIX@|$prefix|g" "$src/scripts/velmora.service.in" > "$unit_file.new"
  chmod 0644 "$unit_file.new"
  mv -f "$unit_file.new" "$unit_file"
}

# Settings of a first installation: a random password, stored only as its
# bcrypt hash, and a random signing key. The clear password stays in memory.
write_env() {
  local raw='' hash key
  while ((${#raw} < 20)); do raw+=$(head -c 48 /dev/urandom | base64 -w0 | tr -dc 'A-Za-z0-9'); done
  password=${raw:0:20}
  hash=$(printf '%s\n' "$password" | "$binary" --hash-password) || die "$binary --hash-password failed"
  [[ "$hash" =~ ^\$2[aby]\$[0-9]{2}\$[./A-Za-z0-9]{53}$ ]] || die "$binary --hash-password printed no bcrypt hash"
  key=$(od -An -tx1 -N48 /dev/urandom | tr -d ' \n')
  (
    umask 077
    cat > "$staging/.env" <<EOF
# Settings of the panel (see the README). The panel rewrites ADMIN_PASSWORD
# when the password is changed on its page; restart the service after editing.
ADMIN_PASSWORD=$hash
SECRET_KEY=$key
TRAFFIC_CHECK_INTERVAL=300
EOF
  )
  chown "$uid:$gid" "$staging/.env"
  mv -f "$staging/.env" "$base/.env"
}

print_password() {
  [[ -n "${password:-}" ]] || return 0
  cat <<EOF

    Password: $password

[*] The operator's password, shown only this once ($base/.env keeps its bcrypt hash).
[*] Log in at http://<this machine's address>:8800 and keep it somewhere safe.
EOF
}

not_started_message() {
  local why=$1
  warn "velmora.service was not started: $why."
  warn "Start it with 'systemctl enable --now velmora' once systemd runs,"
  warn "or run it by hand: setpriv --reuid=$SERVICE_USER --regid=$SERVICE_USER --clear-groups $prefix/velmora"
}

why_not_live() {
  if [[ -n "$root" ]]; then echo "it was installed into $root, not into this running system"
  else echo "systemd is not running here (no /run/systemd/system)"; fi
}

enable_unit_offline() {
  if command -v systemctl >/dev/null; then
    systemctl --root="${root:-/}" enable "$SERVICE.service" >/dev/null 2>&1 && return 0
  fi
  # No systemctl in the target: the link that enabling makes.
  mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
  ln -sfn "/etc/systemd/system/$SERVICE.service" "$root/etc/systemd/system/multi-user.target.wants/$SERVICE.service"
}

# ---------------------------------------------------------------- first installation

first_install() {
  ensure_user
  user_ids
  say "installing $new_version into $base"
  # The service renames .env.tmp over .env in here; the program's files are
  # root's and, in the service's sandbox, read-only mount points.
  install -d -m 0770 -o root -g "$gid" "$base"
  install -d -m 0755 -o root -g root "$internal"
  install -d -m 0700 -o "$uid" -g "$gid" "$internal/logs" "$base/data"
  stage_program
  mv "$staging/velmora" "$base/velmora"
  rm -rf "$internal/static"
  mv "$staging/static" "$internal/static"
  if [[ -e "$base/.env" ]]; then
    say "kept the existing $base/.env (its password is unchanged)"
  else
    write_env
  fi
  rmdir "$staging"
  write_unit

  if ! live_systemd; then
    enable_unit_offline
    say "installed: $base, unit $unit_file (enabled)"
    not_started_message "$(why_not_live)"
    print_password
    return 0
  fi
  systemctl daemon-reload
  journal_since=$(date +%s)
  systemctl enable --now "$SERVICE.service"
  if ! wait_healthy "$health_timeout" "${new_version#Velmora }"; then
    recent_journal
    print_password
    die "velmora.service did not answer $HEALTH_URL within ${health_timeout}s; see journalctl -u velmora"
  fi
  say "velmora.service runs $new_version and answers on port 8800"
  print_password
}

# ---------------------------------------------------------------- upgrade

upgrade() {
  user_exists || die "$base holds a program but the user $SERVICE_USER is missing; remove $base/velmora to install afresh"
  user_ids
  local old_version backup
  old_version=$(as_service_user timeout 20 "$base/velmora" --version 2>/dev/null) || old_version="the installed version"
  say "upgrading $old_version to $new_version in $base"

  if ! live_systemd; then
    # Without systemd there is nothing to check the new program with: swap
    # the files, with the same backup first, and leave the start to the operator.
    backup=$(take_backup)
    stage_program
    swap_in
    write_unit
    enable_unit_offline
    say "upgraded the files; backup taken before: ${backup:-none, the panel has no database yet}"
    not_started_message "$(why_not_live)"
    return 0
  fi

  backup=$(take_backup)
  say "backup taken: ${backup:-none, the panel has no database yet}"
  stage_program
  cp -p "$unit_file" "$internal/.unit.previous" 2>/dev/null || true
  systemctl stop "$SERVICE.service"
  journal_since=$(date +%s)
  swap_in
  write_unit
  systemctl daemon-reload
  systemctl reset-failed "$SERVICE.service" 2>/dev/null || true
  systemctl enable --now "$SERVICE.service" >/dev/null 2>&1 || true
  if wait_healthy "$health_timeout" "${new_version#Velmora }"; then
    rm -f "$internal/.unit.previous"
    say "velmora.service runs $new_version and answers on port 8800"
    say "the previous program stays in $internal/previous; the backup is ${backup:-none (no database yet)}"
    return 0
  fi

  warn "$new_version did not answer $HEALTH_URL within ${health_timeout}s; its last lines:"
  recent_journal
  roll_back "$backup"
  if wait_healthy "$health_timeout"; then
    die "upgrade failed: rolled back to $old_version${backup:+ with the data of $backup}; velmora.service answers again"
  fi
  recent_journal
  die "upgrade failed, and $old_version did not come back after the roll-back either; data backup: $backup; see journalctl -u velmora"
}

# The installed (old) program backs up its own installation, as the service
# user. An installation that never ran has no database and nothing to keep.
take_backup() {
  local out
  [[ -e "$base/data/app.db" ]] || return 0
  out=$(as_service_user timeout 900 "$base/velmora" --backup) ||
    die "the backup before the upgrade failed (nothing was changed): $base/velmora --backup"
  out=$(tail -n 1 <<<"$out")
  [[ -f "$out" ]] || die "the backup before the upgrade printed no archive (nothing was changed): $out"
  printf '%s\n' "$out"
}

# Replaces the program and front-end by the staged ones, keeping the old ones
# in _internal/previous. The service is stopped (or not managed here).
swap_in() {
  rm -rf "$internal/previous"
  install -d -m 0755 -o root -g root "$internal/previous"
  mv "$base/velmora" "$internal/previous/velmora"
  [[ ! -e "$internal/static" ]] || mv "$internal/static" "$internal/previous/static"
  mv "$staging/velmora" "$base/velmora"
  mv "$staging/static" "$internal/static"
  rmdir "$staging"
}

roll_back() {
  local backup=$1
  warn "rolling back: the previous program${backup:+, then the data of $backup}"
  systemctl stop "$SERVICE.service" || true
  systemctl reset-failed "$SERVICE.service" 2>/dev/null || true
  mv -f "$internal/previous/velmora" "$base/velmora"
  if [[ -d "$internal/previous/static" ]]; then
    rm -rf "$internal/static"
    mv "$internal/previous/static" "$internal/static"
  fi
  if [[ -f "$internal/.unit.previous" ]]; then
    mv -f "$internal/.unit.previous" "$unit_file"
  fi
  rm -rf "$internal/previous"
  if [[ -n "$backup" ]] && ! as_service_user "$base/velmora" --restore "$backup"; then
    warn "the restore of $backup failed: the data is as the failed version left it"
  fi
  systemctl daemon-reload
  journal_since=$(date +%s)
  systemctl start "$SERVICE.service" || true
}

# ---------------------------------------------------------------- uninstall

uninstall() {
  if [[ ! -e "$unit_file" && ! -e "$base" ]]; then
    say "nothing to remove: neither $unit_file nor $base exists"
  fi
  if [[ -e "$unit_file" ]]; then
    if live_systemd; then
      systemctl disable --now "$SERVICE.service" >/dev/null 2>&1 || true
    elif command -v systemctl >/dev/null; then
      systemctl --root="${root:-/}" disable "$SERVICE.service" >/dev/null 2>&1 || true
    fi
    rm -f "$unit_file" "$root/etc/systemd/system/multi-user.target.wants/$SERVICE.service"
    if live_systemd; then
      systemctl daemon-reload
      systemctl reset-failed "$SERVICE.service" 2>/dev/null || true
    fi
    say "removed velmora.service"
  fi
  if [[ -d "$base" ]]; then
    rm -f "$base/velmora"
    rm -rf "$internal/static" "$internal/previous" "$internal"/.new.* "$internal/.unit.previous"
    say "removed the program from $base"
  fi
  if ((purge)); then
    rm -rf "$base" "$root/etc/systemd/system/$SERVICE.service.d"
    if user_exists; then
      local root_opt=()
      [[ -z "$root" ]] || root_opt=(--root "$root")
      userdel "${root_opt[@]}" "$SERVICE_USER"
      # userdel drops the user's own group only where login.defs says so.
      if grep -q "^$SERVICE_USER:" "$root/etc/group" 2>/dev/null; then
        groupdel "${root_opt[@]}" "$SERVICE_USER"
      fi
      say "removed $base with its data, and the user $SERVICE_USER"
    else
      say "removed $base with its data"
    fi
  elif [[ -d "$base" ]]; then
    say "kept $base/data, $base/.env and the logs in $internal/logs, and the user $SERVICE_USER;"
    say "$0 --uninstall --purge removes them too"
  fi
}

# ----------------------------------------------------------------

if [[ $action == uninstall ]]; then
  uninstall
  exit 0
fi

if ((build)); then
  build_release
fi
binary=${binary:-$src/build/velmora}
static=${static:-$src/static}
[[ -x "$binary" ]] || die "no executable at $binary (build it, or pass --binary)"
[[ -f "$static/index.html" ]] || die "no front-end in $static (./scripts/build-web.sh, or pass --static)"
binary=$(readlink -f "$binary")
static=$(readlink -f "$static")
new_version=$(timeout 20 "$binary" --version 2>/dev/null) || true
[[ "$new_version" == "Velmora "* ]] || die "$binary --version did not name a Velmora version: is it the panel?"

umask 022
staging=
trap '[[ -z "$staging" ]] || rm -rf "$staging"' EXIT
if [[ -e "$base/velmora" ]]; then
  upgrade
else
  first_install
fi
