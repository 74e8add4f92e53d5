#!/usr/bin/env bash
# Builds the fuzz targets in the sanitizer tree (build/test, clang: see scripts/trees.sh)
# and runs each over its corpus.
#   bash fuzz/run.sh [seconds] [target ...]
# seconds: per target (default 20). The whole run is kept within KV_FUZZ_BUDGET seconds
# of wall time (default 240): with many targets each gets less. Targets run side by side,
# one per processor. New inputs found go to build/fuzz/found/<target>, never into the
# committed corpus; a crash leaves its input in build/fuzz/artifacts/ and fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
shift || true
budget=${KV_FUZZ_BUDGET:-240}
jobs=${KV_FUZZ_JOBS:-$(nproc)}
bin="$root/build/test/fuzz"
build="$root/build/fuzz"  # what the runs leave: artifacts, found inputs, logs

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in "$root"/fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
# scripts/test.sh has built them already with the whole tree.
if [ -z "${KV_FUZZ_BUILT:-}" ]; then
  source "$root/scripts/trees.sh"
  configure_sanitizer_tree
  cmake --build "$root/build/test" -j "$jobs" --target "${targets[@]/#/fuzz_}"
fi
count=${#targets[@]}
# Rounds of `jobs` targets side by side share the budget. Each target's own start (the
# program's load, reading its corpus) and end come on top of the time it fuzzes, and
# libFuzzer stops only once a whole second past its limit: so each round is given what is
# left of the budget shared among the rounds still to run, measured when it starts, and
# a round that overran leaves the later ones less. Every target runs at least a second.
rounds=$(( (count + jobs - 1) / jobs ))
most=$(( budget / rounds ))
[ "$seconds" -gt "$most" ] && seconds=$most
[ "$seconds" -lt 1 ] && seconds=1
deadline=$(( $(date +%s) + budget ))
echo "fuzz: ${count} targets, up to ${seconds} s each, ${jobs} at a time, within ${budget} s"

mkdir -p "$build/artifacts" "$build/logs"
run_one() {
  local index=$1 target=$2
  # The time this target's round may take, less the second libFuzzer runs past its limit.
  local left=$(( (deadline - $(date +%s)) / (rounds - index / jobs) - 1 ))
  local seconds=$seconds
  [ "$seconds" -gt "$left" ] && seconds=$left
  [ "$seconds" -lt 1 ] && seconds=1
  local corpus="$root/fuzz/corpus/$target" found="$build/found/$target" dict="$root/fuzz/$target.dict"
  mkdir -p "$found" "$corpus"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$build/artifacts/$target-")
  [ -f "$dict" ] && args+=(-dict="$dict")
  if "$bin/fuzz_$target" "${args[@]}" "$found" "$corpus" >"$build/logs/$target.log" 2>&1; then
    echo "fuzz: $target ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$target.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz: $target FAILED; its log:" >&2
    tail -n 60 "$build/logs/$target.log" >&2
    return 1
  fi
}
export -f run_one
export root bin build seconds deadline rounds jobs
for i in "${!targets[@]}"; do echo "$i ${targets[$i]}"; done | xargs -P "$jobs" -L1 bash -c 'run_one "$@"' _
