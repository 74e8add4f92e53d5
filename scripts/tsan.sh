#!/usr/bin/env bash
# Builds the tests of threaded code with ThreadSanitizer (clang 14) in build/tsan and runs
# them; for developers who touch code that two threads share, and a phase of
# scripts/test.sh.
#   bash scripts/tsan.sh [area[:gtest-filter] ...]
# Each argument names a test area (tests/<area>), optionally with a GoogleTest filter;
# without arguments, the areas whose tests run threads: base, engine, module, assets, the
# modules' tail and latency readers, the recorder's writer, the feed's worker, the
# updater, the UI session and the app (audio drivers, JACK, the app's workers). Every
# area runs to its end whatever it reports; the reports are kept in build/tsan/reports/
# and their summaries listed at the end, and any report fails the run.
# KV_TSAN_JOBS: build jobs (default 2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
tree="$root/build/tsan"

if [ $# -gt 0 ]; then
  runs=("$@")
else
  runs=(base engine module assets "modules:Delay.*:Reverb.*:Cabinet.*:Limiter.*:PitchShifter.*"
        record feed update uisession app)
fi
targets=()
for run in "${runs[@]}"; do targets+=("kv_${run%%:*}_tests"); done

# The test binaries define operator new and delete for the allocation guard, as the
# sanitizer's runtime does too: the linker is told to keep one (the runtime's).
flags="-fsanitize=thread -fno-omit-frame-pointer -g"
cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_BUILD_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags -O1" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread -Wl,--allow-multiple-definition" >/dev/null
cmake --build "$tree" -j "${KV_TSAN_JOBS:-2}" --target "${targets[@]}"

# The runtime's operator new is the one kept, so the guard never sees new and delete:
# its own tests that expect it to catch them are left out.
unguarded=AudioThreadGuard.FailsTheTestWhenTheScopeAllocates:AudioThreadGuard.CountsFreesAndAlignedAllocations
unguarded=$unguarded:ModuleInstance.AResetThatAllocatesIsCaughtWhenTheModuleLeavesBypass
reports="$tree/reports"
rm -rf "$reports"
mkdir -p "$reports"
options="second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp ${TSAN_OPTIONS:-}"
# libjack names a client's socket in /dev/shm after the client alone, not its server, so
# two programs on one machine with clients of one name ("Korvel", "kvtest source") break
# each other's connections, and JACK's registry there holds only a few servers. Where a
# mount namespace can be had (root), each test program gets a /dev/shm of its own.
own_shm=()
if unshare --mount --propagation private true 2>/dev/null; then
  own_shm=(unshare --mount --propagation private sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"' sh)
fi
status=0
failed=()
for run in "${runs[@]}"; do
  area=${run%%:*}
  filter='*'
  [ "$run" != "$area" ] && filter=${run#*:}
  echo "tsan: kv_${area}_tests ($filter)"
  case $filter in *-*) filter="$filter:$unguarded" ;; *) filter="$filter-$unguarded" ;; esac
  # Areas with their own CMakeLists (host, app, ...) build into tests/<area>/.
  where="$tree/tests"
  [ -x "$where/kv_${area}_tests" ] || where="$tree/tests/$area"
  # A report does not stop the program: the rest of its tests still run, and each of its
  # processes writes its reports to a file of its own (<area>.<pid>).
  if ! (cd "$where" && TSAN_OPTIONS="halt_on_error=0 log_path=$reports/$area $options" \
        "${own_shm[@]}" "./kv_${area}_tests" --gtest_brief=1 --gtest_filter="$filter"); then
    failed+=("$area")
    status=1
  fi
done

found=$(cat "$reports"/* 2>/dev/null | grep -c '^WARNING: ThreadSanitizer' || true)
echo "tsan: $found report(s)"
for log in "$reports"/*; do
  [ -e "$log" ] || continue
  echo "  $(basename "$log"):"
  grep '^SUMMARY: ThreadSanitizer' "$log" | sed 's/^SUMMARY: ThreadSanitizer: /    /'
done
[ ${#failed[@]} -eq 0 ] || echo "tsan: FAILED: ${failed[*]} (reports in $reports)" >&2
exit $status
