#!/bin/sh
# Builds the bench_json_floats target in a CMake build directory of this project and runs it:
# reading and re-writing one document of N 32-bit floats.
# usage: bench/bench_json_floats.sh BUILD_DIR [floats] [repeats]
set -eu
build=${1:?usage: bench_json_floats.sh BUILD_DIR [floats] [repeats]}
shift
here=$(cd "$(dirname "$0")" && pwd)
cmake -S "$here/.." -B "$build" -DQN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target bench_json_floats >/dev/null
"$build/bench/bench_json_floats" "$@"
