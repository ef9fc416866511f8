#!/usr/bin/env bash
# Prints the folder of a pristine Debian 12 root that boots with systemd
# (systemd-nspawn -b) and runs EXECUTABLE: debootstrap's minbase with systemd,
# dbus, curl, an SSH server and the packages of the libraries EXECUTABLE links
# to. Built once and kept in /var/cache/velmora-tests under a hash of its
# package list; never written to afterwards (boot it with --volatile=overlay
# or mount an overlay over it). Installs debootstrap and systemd-container
# when missing.
#
#   tests/install/container_root.sh EXECUTABLE
set -euo pipefail
exe=${1:?usage: $0 EXECUTABLE}
cache=${VELMORA_TEST_CACHE:-/var/cache/velmora-tests}
mirror=${VELMORA_DEBIAN_MIRROR:-http://deb.debian.org/debian}
log() { echo "[container root] $*" >&2; }

need=()
command -v debootstrap >/dev/null || need+=(debootstrap)
command -v systemd-nspawn >/dev/null || need+=(systemd-container)
if ((${#need[@]})); then
  log "installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2
  apt-get install -y -qq --no-install-recommends "${need[@]}" >&2
fi

# The Debian package of each library the executable names (NEEDED).
package_of() {
  local path=$1 candidate
  for candidate in "$path" "$(readlink -f "$path")" "/usr$path" "/usr$(readlink -f "$path")"; do
    dpkg-query -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1 && return 0
  done
  return 1
}
packages=(systemd systemd-sysv dbus curl openssh-server)
declare -A lib_path
while read -r name _ path _; do
  [[ "$path" == /* ]] && lib_path[$name]=$path
done < <(ldd "$exe")
while read -r lib; do
  [[ -n "${lib_path[$lib]:-}" ]] || { log "ldd does not resolve $lib"; exit 1; }
  pkg=$(package_of "${lib_path[$lib]}") || { log "no package holds ${lib_path[$lib]}"; exit 1; }
  packages+=("$pkg")
done < <(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)

# The recipe's own text is part of the key: a change to it builds afresh.
key=$( { printf '%s\n' bookworm minbase "$mirror" "${packages[@]}"; sed -n '/^# recipe:/,/^# end of recipe/p' "$0"; } |
  sha256sum | cut -c1-16)
dir=$cache/bookworm-$key
if [[ -f "$dir/.complete" ]]; then
  touch "$dir/.complete"
  echo "$dir"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [[ -f "$dir/.complete" ]]; then
  echo "$dir"
  exit 0
fi
# recipe: everything below shapes the root.
log "building $dir (${packages[*]}); this takes a few minutes once"
tmp=$dir.partial
rm -rf "$tmp"
# debootstrap mounts /proc and /sys inside the target: in a mount namespace of
# its own, nothing of that can stay behind on this machine.
include=$(IFS=,; echo "${packages[*]}")
unshare --mount --propagation private \
  debootstrap --variant=minbase --include="$include" bookworm "$tmp" "$mirror" > "$cache/debootstrap.log" 2>&1 ||
  { tail -n 30 "$cache/debootstrap.log" >&2; log "debootstrap failed; the whole log: $cache/debootstrap.log"; exit 1; }
# /run is a tmpfs in a booted system; left-overs of the package scripts there
# would make a chroot look like a running systemd.
find "$tmp/run" -mindepth 1 -delete
chroot "$tmp" apt-get clean
rm -rf "$tmp/var/lib/apt/lists"/*
# The /etc/hosts of an installed Debian (debootstrap writes none): relay
# servers are named by host names too.
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' > "$tmp/etc/hosts"
# A console that stays quiet, and a machine id generated at each boot.
chroot "$tmp" systemctl mask getty@.service console-getty.service systemd-networkd-wait-online.service >/dev/null 2>&1 || true
: > "$tmp/etc/machine-id"
# end of recipe
touch "$tmp/.complete"
mv "$tmp" "$dir"
log "built $dir"
# Roots of other package lists (an earlier executable's) unused for two weeks go.
find "$cache" -mindepth 2 -maxdepth 2 -name .complete -mtime +14 -printf '%h\n' | while read -r old; do
  log "removing $old, unused for two weeks"
  rm -rf "$old"
done
echo "$dir"
