#!/bin/sh
# Builds bench_json_floats.cc against a CMake build directory of this project (its qn_core
# library) and runs it: reading and re-writing one document of N 32-bit floats.
# usage: bench/bench_json_floats.sh BUILD_DIR [floats] [repeats]
set -eu
build=${1:?usage: bench_json_floats.sh BUILD_DIR [floats] [repeats]}
shift
here=$(cd "$(dirname "$0")" && pwd)
cmake --build "$build" --target qn_core >/dev/null
mkdir -p "$build/bench"
${CXX:-g++} -std=c++20 -O2 -DNDEBUG -I"$here/../src" "$here/bench_json_floats.cc" \
  "$build/src/core/libqn_core.a" $(pkg-config --libs icu-uc libzstd libcrypto) \
  -o "$build/bench/bench_json_floats"
"$build/bench/bench_json_floats" "$@"
