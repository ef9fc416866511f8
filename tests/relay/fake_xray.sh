#!/bin/bash
# The fake Xray's command-line front: `xray api stats` and `xray api
# statsquery` are answered here, in bash, as quickly as the real (Go) client
# answers them; every other command goes to fake_xray.py, in the same process
# (exec). Its answers are those that fake_xray.py documents.
if [[ ${1:-} == api && ( ${2:-} == stats || ${2:-} == statsquery ) ]]; then
  # Recorded like a stub's call (RelaySimulator::stub_calls("xray")).
  printf '%s\n' "$*" >>/run/velmora-relay/calls/xray
  command=$2
  shift 2
  server='' name=''
  while (($#)); do
    case $1 in
      --server=*) server=${1#*=} ;;
      -server | --server) server=${2:-}; shift ;;
      -name | --name) name=${2:-}; shift ;;
    esac
    shift
  done
  host=${server%:*} port=${server##*:}
  if ! { exec 3<>"/dev/tcp/$host/$port"; } 2>/dev/null; then
    echo "failed to dial $server" >&2
    exit 1
  fi
  exec 3>&-
  counters=/run/velmora-relay/stats/$port
  # One counter as the command-line client prints it: no value member for a
  # counter still at zero.
  print_stat() {  # name value indent
    if (($2 != 0)); then
      printf '%s{\n%s    "name": "%s",\n%s    "value": %s\n%s}' "$3" "$3" "$1" "$3" "$2" "$3"
    else
      printf '%s{\n%s    "name": "%s"\n%s}' "$3" "$3" "$1" "$3"
    fi
  }
  if [[ $command == stats ]]; then
    value=0
    if [[ -f $counters/$name ]]; then
      read -r value <"$counters/$name" || true
      value=${value:-0}
    fi
    if ((value != 0)); then
      printf '{\n    "stat": {\n        "name": "%s",\n        "value": %s\n    }\n}\n' "$name" "$value"
    else
      printf '{\n    "stat": {\n        "name": "%s"\n    }\n}\n' "$name"
    fi
    exit 0
  fi
  printf '{\n    "stat": ['
  separator=''
  for file in "$counters"/*; do
    [[ -f $file ]] || continue
    value=0
    read -r value <"$file" || true
    printf '%s\n' "$separator"
    print_stat "${file##*/}" "${value:-0}" '        '
    separator=','
  done
  printf '\n    ]\n}\n'
  exit 0
fi
exec /usr/bin/python3 /usr/lib/velmora-relay/fake-xray.py "$@"
