#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite twice: under AddressSanitizer and
# UndefinedBehaviorSanitizer (build/test: clang, which also builds the libFuzzer targets
# from the same engine objects) and optimised (build/release: g++, which also builds the
# benchmarks so that they cannot rot); then the tests of threaded code under
# ThreadSanitizer (scripts/tsan.sh, build/tsan: about 16 minutes of two cores to build
# cold and 4 to run); then runs each fuzz target briefly over its corpus. Prints each
# phase's time. Fails on any failure.
#   KV_TSAN_BEFORE    run the ThreadSanitizer phase only when the run got there within this
#                     many seconds (default 2700)
#   KV_FUZZ_SECONDS   seconds per fuzz target (default 20; fuzz/run.sh keeps the total
#                     within KV_FUZZ_BUDGET, default 240 s)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
source "$root/scripts/trees.sh"
jobs=$(nproc)

stamp() { date +%s; }
started=$(stamp)
report() { echo "test.sh: $1 took $(( $(stamp) - $2 )) s"; }

t=$(stamp)
configure_sanitizer_tree
cmake --build "$root/build/test" -j "$jobs"
report "sanitizer build" "$t"

t=$(stamp)
configure_release_tree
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

# CI stops a run at 90 minutes; a slow machine that has used half of that by now would risk
# the whole run for this phase, so it says so and leaves it (scripts/tsan.sh runs it alone).
t=$(stamp)
if [ $(( t - started )) -lt "${KV_TSAN_BEFORE:-2700}" ]; then
  KV_TSAN_JOBS=$jobs bash "$root/scripts/tsan.sh"
  report "thread sanitizer tests" "$t"
else
  echo "test.sh: the thread sanitizer phase is left out: $(( (t - started) / 60 )) minutes have gone already"
fi

t=$(stamp)
KV_FUZZ_BUILT=1 bash "$root/fuzz/run.sh" "${KV_FUZZ_SECONDS:-20}"
report "fuzzing" "$t"
report "everything" "$started"
