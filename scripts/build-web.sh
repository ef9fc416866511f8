#!/usr/bin/env bash
# Builds the web front-end into static/, where the panel looks for it in a
# development run. Installs exactly the versions of the lock file.
set -euo pipefail
cd "$(dirname "$0")/../web"
npm ci --no-audit --no-fund --loglevel=error
npm run build --silent
