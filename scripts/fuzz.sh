#!/usr/bin/env bash
# The libFuzzer targets of fuzz/: builds them in build-fuzz with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs them.
#
#   scripts/fuzz.sh                              configure and build
#   scripts/fuzz.sh --regression [ctest args]    and run the ctest tests fuzz.*: each target
#                                                over its corpus, then a short fixed run
#   scripts/fuzz.sh --long SECONDS [target...]   and run each target (all when none is
#                                                named) for SECONDS, one after the other,
#                                                printing the executions of each
#
# FUZZ_JOBS caps the build's parallel jobs; FUZZ_FLAGS adds libFuzzer flags to
# long runs (say "-fork=1 -ignore_crashes=1" to go on past a crash). Long runs
# grow their own corpus in build-fuzz/long/<target>/corpus and leave crashes
# and a log beside it; fuzz/corpus is only read.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=build
case "${1:-}" in
  --regression) mode=regression; shift ;;
  --long)
    mode=long
    shift
    seconds=${1:-}
    [[ "$seconds" =~ ^[0-9]+$ ]] || { echo "--long needs a number of seconds" >&2; exit 2; }
    shift
    ;;
  "") ;;
  *) echo "usage: $0 [--regression [ctest args...] | --long SECONDS [target...]]" >&2; exit 2 ;;
esac

cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_FUZZ=ON >/dev/null
cmake --build build-fuzz ${FUZZ_JOBS:+-j "$FUZZ_JOBS"}

case $mode in
  regression)
    exec ctest --test-dir build-fuzz/fuzz --output-on-failure -j2 "$@"
    ;;
  long)
    bin=build-fuzz/fuzz/bin
    targets=("$@")
    if ((${#targets[@]} == 0)); then
      for exe in "$bin"/fuzz_*; do targets+=("${exe##*/fuzz_}"); done
    fi
    failed=0
    for t in "${targets[@]}"; do
      [[ -x "$bin/fuzz_$t" ]] || { echo "no fuzz target named $t" >&2; exit 2; }
      dir=build-fuzz/long/$t
      mkdir -p "$dir/corpus"
      touch "$dir/.started"
      dict=()
      [[ -f "fuzz/$t.dict" ]] && dict=(-dict="fuzz/$t.dict")
      status=0
      # shellcheck disable=SC2086
      "$bin/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$dir/" "${dict[@]}" ${FUZZ_FLAGS:-} "$dir/corpus" "fuzz/corpus/$t" >"$dir/run.log" 2>&1 || status=$?
      runs=$(grep -ao 'stat::number_of_executed_units: *[0-9]*' "$dir/run.log" | tail -n1 | grep -o '[0-9]*$' || true)
      [[ -n "$runs" ]] || runs=$(grep -aoE '^#[0-9]+' "$dir/run.log" | tail -n1 | tr -d '#' || true)
      # With -fork and -ignore_crashes the run goes on, and exits 0, past what it finds.
      found=$(find "$dir" -maxdepth 1 -newer "$dir/.started" \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
        -o -name 'oom-*' \) | wc -l)
      if ((status == 0 && found == 0)); then
        outcome=ok
      else
        outcome="FAILED (exit $status, $found inputs kept in $dir), see $dir/run.log"
        failed=1
      fi
      printf '%-16s %12s executions in %ss  %s\n' "$t" "${runs:-?}" "$seconds" "$outcome"
    done
    exit $failed
    ;;
esac
