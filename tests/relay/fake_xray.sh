#!/bin/bash
# The fake Xray's command-line front: `xray api stats` is answered here, in
# bash, as quickly as the real (Go) client answers it; every other command
# goes to fake_xray.py, in the same process (exec). Its answers are those
# that fake_xray.py documents.
if [[ ${1:-} == api && ${2:-} == stats ]]; then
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
    echo "failed to dial $server: connection refused" >&2
    exit 1
  fi
  exec 3>&-
  value=0
  file=/run/velmora-relay/stats/$port/$name
  if [[ -f $file ]]; then
    read -r value <"$file" || true
    value=${value:-0}
  fi
  # The shape of the command-line client's answer.
  if ((value != 0)); then
    printf '{\n    "stat": {\n        "name": "%s",\n        "value": %s\n    }\n}\n' "$name" "$value"
  else
    printf '{\n    "stat": {\n        "name": "%s"\n    }\n}\n' "$name"
  fi
  exit 0
fi
exec /usr/bin/python3 /usr/lib/velmora-relay/fake-xray.py "$@"
