#!/usr/bin/env bash
# One fuzz target as a regression test: every input of its committed corpus,
# then a fixed number of further inputs from a fixed seed. Inputs it finds go
# to a scratch directory, never into the committed corpus.
#
#   run_target.sh <target executable> <corpus dir> <work dir> <runs> [libFuzzer flags...]
set -euo pipefail
target=$1 corpus=$2 work=$3 runs=$4
shift 4

rm -rf "$work"
mkdir -p "$work/new" "$work/artifacts"
# -rss_limit_mb: the sanitizers' shadow memory counts too.
exec "$target" -seed=1 -runs="$runs" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$@" "$work/new" "$corpus"
