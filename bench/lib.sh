# Shared by the benchmark scripts (sourced).

# Waits up to 10 s for `url` to answer.
wait_for() {  # url
  for _ in $(seq 1 100); do curl -s -o /dev/null "$1" && return 0; sleep 0.1; done
  echo "not reachable: $1" >&2
  return 1
}
