#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (run as root on a fresh machine).
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config python3-venv python3-dev
      libzstd-dev libssl-dev libicu-dev libgtest-dev zstd git clang libclang-rt-14-dev
      clang-format-14 clang-tidy-14)
missing=()
for p in "${pkgs[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi
