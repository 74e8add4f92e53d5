#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite twice: under AddressSanitizer and
# UndefinedBehaviorSanitizer (build/test, Debug) and optimised (build/release, which also
# builds the benchmarks so that they cannot rot). Then builds the libFuzzer targets with
# clang (build/fuzz) and runs each briefly over its corpus. Fails on any failure.
#   KV_FUZZ_SECONDS   seconds per fuzz target (default 20; fuzz/run.sh keeps the total
#                     within KV_FUZZ_BUDGET, default 240 s)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
jobs=$(nproc)
# A clone elsewhere (CI's fresh checkout) hits the same cache entries.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1

stamp() { date +%s; }
started=$(stamp)
report() { echo "test.sh: $1 took $(( $(stamp) - $2 )) s"; }

t=$(stamp)
cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON \
  -DKV_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build/test" -j "$jobs"
report "sanitizer build" "$t"

t=$(stamp)
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKV_BUILD_TESTS=ON -DKV_BUILD_BENCH=ON >/dev/null
cmake --build "$root/build/release" -j "$jobs"
report "release build" "$t"

t=$(stamp)
(
  export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_init_order=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  ctest --test-dir "$root/build/test" -j "$jobs" --output-on-failure
)
report "sanitizer tests" "$t"

t=$(stamp)
ctest --test-dir "$root/build/release" -j "$jobs" --output-on-failure
report "release tests" "$t"

t=$(stamp)
bash "$root/fuzz/run.sh" "${KV_FUZZ_SECONDS:-20}"
report "fuzzing" "$t"
report "everything" "$started"
