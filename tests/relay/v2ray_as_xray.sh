#!/bin/bash
# Stands in for Xray on a simulated relay server with a real proxy core:
# maps the Xray command lines the panel uses onto v2ray 4.34:
#   xray run -config FILE        ->  v2ray -config FILE
#   xray run -test -config FILE  ->  v2ray -test -config FILE
#   xray version                 ->  v2ray -version
# v2ray 4.34 has no sub-commands: "v2ray run -config F" would ignore every
# flag after "run" and wait for a config on stdin, hence this wrapper.
set -euo pipefail
V2RAY=${V2RAY_BIN:-v2ray}

case "${1:-}" in
  run) shift ;;
  version | -version) exec "$V2RAY" -version ;;
  *) echo "xray-wrapper: unsupported command line: $*" >&2; exit 64 ;;
esac

args=()
while (($#)); do
  case "$1" in
    -test | --test) args+=(-test) ;;
    -c | -config | --config) [[ $# -ge 2 ]] || { echo "xray-wrapper: $1 needs a file" >&2; exit 64; }
                             args+=(-config "$2"); shift ;;
    -c=* | -config=* | --config=*) args+=(-config "${1#*=}") ;;
    *) echo "xray-wrapper: unsupported option: $1" >&2; exit 64 ;;
  esac
  shift
done
[[ " ${args[*]-} " == *" -config "* ]] || { echo "xray-wrapper: -config FILE is required" >&2; exit 64; }

# stdin from /dev/null: v2ray must never fall back to reading a config from stdin.
exec "$V2RAY" "${args[@]}" </dev/null
