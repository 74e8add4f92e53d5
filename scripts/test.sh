#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite under AddressSanitizer and
# UndefinedBehaviorSanitizer; also compiles the optimised library and benchmarks
# so that they cannot rot. Fails on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
jobs=$(nproc)

cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON \
  -DKV_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build/test" -j "$jobs"

cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKV_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build/release" -j "$jobs"

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_init_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir "$root/build/test" -j "$jobs" --output-on-failure
