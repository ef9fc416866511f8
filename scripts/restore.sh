#!/usr/bin/env bash
# Restores a backup archive (velmora --backup) into the installation: stops
# velmora.service if it runs, runs `velmora --restore FILE` as the service user,
# and starts the service again. In a development tree without an installation
# it restores into the source tree with build/velmora, as the caller.
#
#   scripts/restore.sh [--prefix /opt/velmora] FILE
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/service-common.sh
. "$src/scripts/service-common.sh"

usage() { echo "usage: $0 [--prefix DIR] BACKUP.tar.gz" >&2; exit 2; }

prefix=/opt/velmora
file=
while (($#)); do
  case "$1" in
    --prefix) prefix=${2:-}; [[ -n "$prefix" ]] || usage; shift ;;
    -h | --help) usage ;;
    -*) usage ;;
    *) [[ -z "$file" ]] || usage; file=$1 ;;
  esac
  shift
done
[[ -n "$file" ]] || usage
[[ -f "$file" ]] || die "no such backup: $file"
file=$(readlink -f "$file")

if [[ ! -x "$prefix/velmora" ]]; then
  # A development tree: the panel keeps its data in the source root.
  exe=$src/build/velmora
  [[ -x "$exe" ]] || die "no installation in $prefix and no $exe to restore with"
  say "no installation in $prefix: restoring into the source tree with $exe"
  exec "$exe" --restore "$file"
fi

((EUID == 0)) || die "run this as root: the installation belongs to the user $SERVICE_USER"
exe=$prefix/velmora

# The service user reads the archive and keeps the replaced files (secrets
# among them) beside it: an archive from outside data/, or one there that it
# cannot read or whose folder it cannot write, is first copied to data/backups.
if [[ "$file" != "$prefix"/data/* ]] || ! as_service_user test -r "$file" -a -w "$(dirname "$file")"; then
  copy=$prefix/data/backups/${file##*/}
  [[ ! -e "$copy" && ! -L "$copy" ]] || die "$copy exists already: restore that one, or move it away first"
  # Written by the service user: root writes nothing into the service's folders.
  as_service_user mkdir -p -m 0700 "$prefix/data/backups"
  # shellcheck disable=SC2016 # $1 is the inner shell's
  as_service_user sh -c 'set -C && umask 077 && cat > "$1"' _ "$copy" < "$file" || die "cannot copy $file to $copy"
  say "copied $file to $copy"
  file=$copy
fi

was_running=0
if service_active; then
  was_running=1
  say "stopping velmora.service"
  systemctl stop "$SERVICE.service"
fi

status=0
as_service_user "$exe" --restore "$file" || status=$?

if ((was_running)); then
  say "starting velmora.service again"
  journal_since=$(date +%s)
  systemctl start "$SERVICE.service" || true
  if wait_healthy 30; then
    say "velmora.service answers again"
  else
    recent_journal
    warn "velmora.service did not answer $HEALTH_URL within 30s; see journalctl -u velmora"
    status=1
  fi
fi

if ((status)); then
  die "the restore of $file failed"
fi
say "restored $file"
