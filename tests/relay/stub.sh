#!/bin/bash
# Stands in for a command that would change the machine; installed as links
# named after the commands it replaces. Records the call in
# /run/velmora-relay/calls/NAME (one line: the arguments joined by spaces),
# then runs the test's behaviour for NAME if there is one, otherwise behaves
# like a command that succeeded.
name=${0##*/}
printf '%s\n' "$*" >>"/run/velmora-relay/calls/$name"

behaviour=/usr/lib/velmora-relay/behaviour/$name
if [[ -f $behaviour ]]; then
  # shellcheck disable=SC1090
  source "$behaviour"
  exit
fi

case $name in
  sysctl)
    # Loading or writing settings: print what would be set, change nothing.
    # Anything else is a query for the real (read-only) sysctl.
    files=()
    assigns=()
    changes=0
    args=("$@")
    while (($#)); do
      case $1 in
        -p | --load)
          changes=1
          if [[ -n ${2:-} && $2 != -* ]]; then
            files+=("$2")
            shift
          fi
          ;;
        -p?* | --load=*) changes=1 files+=("${1#*[p=]}") ;;
        --system) changes=1 files+=(/etc/sysctl.d/*.conf /etc/sysctl.conf) ;;
        -w | --write) changes=1 ;;
        *=*) changes=1 assigns+=("$1") ;;
      esac
      shift
    done
    if ((!changes)); then
      exec /usr/lib/velmora-relay/real/sysctl "${args[@]}"
    fi
    if ((${#files[@]} == 0 && ${#assigns[@]} == 0)); then files=(/etc/sysctl.conf); fi
    for f in "${files[@]}"; do
      [[ -f $f ]] || continue
      sed -e 's/[#;].*//' "$f" | awk '
        index($0, "=") {
          k = substr($0, 1, index($0, "=") - 1); v = substr($0, index($0, "=") + 1)
          gsub(/^[ \t]+|[ \t]+$/, "", k); gsub(/^[ \t]+|[ \t]+$/, "", v)
          if (k != "") print k " = " v
        }'
    done
    for a in "${assigns[@]}"; do
      echo "${a%%=*} = ${a#*=}"
    done
    ;;
  timedatectl)
    if [[ ${1:-} == set-timezone ]]; then
      if (($# != 2)); then
        echo "Too many arguments." >&2
        exit 1
      fi
      zone=$2
      if [[ ! $zone =~ ^[A-Za-z0-9_+-]+(/[A-Za-z0-9_+-]+)*$ || ! -f /usr/share/zoneinfo/$zone ]]; then
        echo "Failed to set time zone: Invalid or unknown time zone" >&2
        exit 1
      fi
      ln -sf "/usr/share/zoneinfo/$zone" /etc/localtime
      echo "$zone" >/etc/timezone
    else
      echo "               Local time: $(date)"
      echo "                Time zone: $(cat /etc/timezone 2>/dev/null || echo Etc/UTC)"
    fi
    ;;
esac
exit 0
