#!/usr/bin/env bash
# Installs what the tests need, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (and the Release executable that the installation
# test deploys), builds the web front-end, and runs every test
# (the front-end's unit and browser tests are ctest tests too: web.*), then
# the fuzz targets' regression runs (scripts/fuzz.sh --regression).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build-web.sh
cmake -S . -B build-tests -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_TESTS=ON
cmake --build build-tests
# The Release executable, built as start.sh builds it, that the installation
# test (e2e.install_systemd_test) deploys into a container booted with systemd.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --target velmora
export VELMORA_RELEASE_EXE=$PWD/build/velmora
cd build-tests
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
ctest --output-on-failure -j2 "$@" || status=$?
cd ..
# The fuzz targets (build-fuzz, clang) over their corpora, then a short fixed run each.
./scripts/fuzz.sh --regression || status=1
exit "$status"
