#!/usr/bin/env bash
# Sets up everything on a fresh machine and runs every test: the C++ unit tests and the pytest
# suite, once on a normal build and once under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

echo "== dependencies"
bash scripts/install-deps.sh

echo "== formatting (clang-format-14)"
bash scripts/format.sh --check

echo "== wheel (pip install .) and its stable-ABI audit"
bash scripts/venv.sh
.venv/bin/abi3audit --strict --report dist/quillon-*.whl

echo "== type stubs of the installed wheel: stubtest, and mypy on the README's quickstart"
bash scripts/typecheck.sh

echo "== normal build (-Werror -Wshadow -Wconversion, bench drivers too): C++ unit tests"
# The extension is built here too (the tests use the wheel) so that src/py is held to -Werror.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQN_BUILD_PYTHON=ON \
  -DPython_EXECUTABLE="$root/.venv/bin/python" -DQN_WERROR=ON -DQN_BUILD_BENCH=ON >/dev/null
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure -j"$jobs"

echo "== clang-tidy-14 (bugprone-*, performance-*)"
bash scripts/tidy.sh build/release

echo "== ThreadSanitizer build: worker-pool and capture tests"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQN_TSAN=ON \
  -DQN_BUILD_PYTHON=OFF >/dev/null
cmake --build build/tsan -j"$jobs" --target test_worker_pool test_capture
# TSan cannot start threads in the child of a multi-threaded fork, so the fork tests stay out.
for t in test_worker_pool test_capture; do
  TSAN_OPTIONS=halt_on_error=1 "build/tsan/tests/cpp/$t" --gtest_brief=1 --gtest_filter='-*Fork*'
done

echo "== normal build: Python tests against the installed wheel"
(cd tests/python && "$root/.venv/bin/python" -m pytest -q -rs -p no:cacheprovider .)

echo "== sanitizer build: C++ unit tests (leak detection on)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQN_SANITIZE=ON \
  -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs"

echo "== sanitizer build: Python tests with the sanitizer runtime preloaded"
asan_rt=$(g++ -print-file-name=libasan.so)
ubsan_rt=$(g++ -print-file-name=libubsan.so)
# CPython itself is not leak-clean at exit, so leaks are checked in the C++ tests only.
(cd tests/python && LD_PRELOAD="$asan_rt $ubsan_rt" \
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  PYTHONPATH="$root/build/asan/src/py:$root/python" \
  "$root/.venv/bin/python" -m pytest -q -rs -p no:cacheprovider .)

echo "== JSON reader fuzz target (clang, libFuzzer): replay of the seed corpus"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DQN_BUILD_FUZZ=ON -DQN_BUILD_TESTS=OFF -DQN_BUILD_PYTHON=OFF >/dev/null
cmake --build build/fuzz -j"$jobs" --target fuzz_json_reader
build/fuzz/fuzz/fuzz_json_reader fuzz/corpus/json/*

echo "== all tests passed"
