#!/usr/bin/env bash
# The program's main job for now: set up, build everything optimised and run the
# benchmarks, printing their figures. Extra arguments go to Google Benchmark.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKV_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build/release" -j "$(nproc)"
"$root/build/release/bench/kv_bench" --benchmark_counters_tabular=true "$@"
