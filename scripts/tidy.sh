#!/usr/bin/env bash
# Runs clang-tidy (Debian's clang-tidy-14, with .clang-tidy) on the component sources, against
# the compile commands of the build directory given (default build/release).
# src/py is left out: clang 14 cannot parse a lambda that captures a structured binding, which
# C++20 allows and the bindings use.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
mapfile -t files < <(git ls-files -- 'src/*.cc' ':!src/py/*')
# clang-tidy counts the warnings it suppressed in system headers on stderr: that count is noise.
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy-14 -p "$build" --quiet 2>&1 |
  { grep -v '^[0-9]* warnings\? generated\.$' || true; }
