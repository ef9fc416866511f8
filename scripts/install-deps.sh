#!/usr/bin/env bash
# Installs every Debian package the panel needs to build, run and test.
# Idempotent: packages already present are skipped by apt.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost-dev nlohmann-json3-dev
  libsqlite3-dev libsqlitecpp-dev sqlite3
  libssl-dev libcrypt-dev libfmt-dev
  libcurl4-openssl-dev curl
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux python3
  python3-cryptography python3-jwt
  libssh-dev openssh-server procps tzdata kmod lsof net-tools
  libqrencode-dev libpng-dev zbar-tools
  libre2-dev libarchive-dev
  clang libclang-rt-dev libyaml-dev
  python3-yaml python3-ruamel.yaml python3-prometheus-client
  microsocks openssl
  shellcheck
  certbot pebble v2ray
  chromium fonts-noto-cjk
  # The installation tests: systemd-analyze, and a container booted with
  # systemd (systemd-nspawn) from a debootstrap root.
  systemd systemd-container debootstrap
)

# Node.js builds the web front-end (Debian 12 brings Node 18). A newer Node
# already on the machine comes with its own npm and is used as it is.
packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
