# shellcheck shell=bash
# Shared by the benchmark scripts (sourced).

# Waits up to 10 s for `url` to answer.
wait_for() {  # url
  for _ in $(seq 1 100); do curl -s -o /dev/null "$1" && return 0; sleep 0.1; done
  echo "not reachable: $1" >&2
  return 1
}

# wrk with the given arguments, its report on standard output. Stops with an
# error when any answer was not 2xx or 3xx: a route answering 401 or 500
# would otherwise print an excellent figure.
wrk_checked() {  # wrk arguments...
  local out bad
  out=$(wrk "$@") || { echo "wrk failed: ${*: -1}" >&2; return 1; }
  bad=$(grep 'Non-2xx or 3xx responses' <<<"$out" || true)
  if [[ -n $bad ]]; then
    echo "error: ${*: -1}: $(sed 's/^ *//' <<<"$bad")" >&2
    return 1
  fi
  printf '%s\n' "$out"
}
