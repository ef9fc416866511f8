#!/usr/bin/env bash
# The include checker itself: a wrong-way include in a small tree fails it,
# the same tree without it passes.
set -euo pipefail
checker="$(dirname "$0")/check_includes.py"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/core" "$tree/api"
printf '#include "core/b.hpp"\n' > "$tree/api/a.hpp"
printf '#pragma once\n' > "$tree/core/b.hpp"
python3 "$checker" "$tree" > /dev/null
printf '#include "api/a.hpp"\n' >> "$tree/core/b.hpp"
if out=$(python3 "$checker" "$tree"); then
  echo "a core/ -> api/ include was accepted"; exit 1
fi
grep -q "core/ may not include api/" <<<"$out"
mkdir -p "$tree/newfolder" && printf '\n' > "$tree/newfolder/x.cpp"
sed -i '$d' "$tree/core/b.hpp"
if python3 "$checker" "$tree" > /dev/null; then
  echo "a folder missing from the table was accepted"; exit 1
fi
echo ok
