#!/bin/bash
# install-stub NAME...          puts the recording stub in place of each command
# install-stub --remove NAME... makes each command absent
#
# The stub (a link to /usr/lib/velmora-relay/stub, which takes its name from
# how it was called) replaces the command at every path where it is found on
# PATH, or goes to /usr/sbin when the command does not exist. Only paths
# under /usr (an overlay in the simulator) are ever touched.
set -euo pipefail
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
remove=0
if [[ ${1:-} == --remove ]]; then
  remove=1
  shift
fi
for name in "$@"; do
  if [[ ! $name =~ ^[A-Za-z0-9._+-]+$ ]]; then
    echo "install-stub: bad command name: $name" >&2
    exit 2
  fi
  paths=()
  for p in $(type -ap "$name" || true); do paths+=("$p"); done
  if ((${#paths[@]} == 0)); then
    ((remove)) && continue
    paths=("/usr/sbin/$name")
  fi
  for p in "${paths[@]}"; do
    # The directory resolved (/sbin is /usr/sbin), the file itself not: a
    # symlink such as reboot -> systemctl is replaced, not followed.
    cd -P -- "${p%/*}"
    target=$PWD/$name
    cd /
    if [[ $target != /usr/* ]]; then
      echo "install-stub: refusing to touch $target" >&2
      exit 3
    fi
    if ((remove)); then
      rm -f -- "$target"
    else
      ln -sf /usr/lib/velmora-relay/stub "$target"
    fi
  done
done
