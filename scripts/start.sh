#!/usr/bin/env bash
# Installs what the panel needs, builds it and its web front-end (static/) and
# starts it on http://localhost:8800 (data in the source root: data/app.db,
# data/.encryption_key, .env).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build-web.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --target velmora
exec ./build/velmora
