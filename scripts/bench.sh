#!/usr/bin/env bash
# The benchmarks: sets up, builds the optimised tree (the one scripts/test.sh builds) and
# runs every benchmark group in turn, printing one line per group as it finishes; the full
# tables go to build/release/benchmarks/<group>.txt and .json. Then the render of the test
# riff with the headline figures, the page's start-up time in Chromium and the plug-in's
# scan cost.
# Benchmarks are named Group/Thing (Amp/TubeAmp, Dsp/Convolver, Engine/Process); each speed
# figure is one "x realtime" counter: seconds of audio per CPU second.
#   bash scripts/bench.sh [group ...]     only these groups (for example: bench.sh Amp Cab)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
source "$root/scripts/trees.sh"
out="$root/build/release"
configure_release_tree
echo "Building the benchmarks..."
if ! cmake --build "$out" --target kv_bench kv_riff kv_plugin_scan kv_plugin_activate korvel_clap kv_page_server -j "$(nproc)" \
  >"$out/bench-build.log" 2>&1; then
  grep -E -A3 'error|FAILED' "$out/bench-build.log" | head -n 40 >&2
  echo "the build failed (the whole log: $out/bench-build.log)" >&2
  exit 1
fi
bench="$out/bench/kv_bench"

results="$out/benchmarks"
rm -rf "$results"
mkdir -p "$results"
groups=("$@")
if [ ${#groups[@]} -eq 0 ]; then
  mapfile -t groups < <("$bench" --benchmark_list_tests | cut -d/ -f1 | awk '!seen[$0]++')
fi
echo "Running ${#groups[@]} benchmark groups; full tables in $results"
all=$(date +%s)
for group in "${groups[@]}"; do
  t=$(date +%s)
  "$bench" --benchmark_filter="^$group/" --benchmark_counters_tabular=true \
    --benchmark_out="$results/$group.json" --benchmark_out_format=json >"$results/$group.txt" 2>&1 ||
    echo "  $group: failed (see $results/$group.txt)"
  count=$(grep -c '"run_name"' "$results/$group.json" 2>/dev/null || echo 0)
  printf '  %-12s %4s benchmarks in %4s s\n' "$group" "$count" "$(( $(date +%s) - t ))"
done
echo "All groups in $(( $(date +%s) - all )) s."

"$out/bench/kv_riff" "$out/korvel-test-riff.wav" "$results"/*.json

server="$out/tests/pageserver/server/kv_page_server"
if [ -x /usr/bin/chromium ] && [ -x "$server" ] && [ -d "$root/packages/node_modules/playwright-core" ]; then
  node "$root/packages/app/bench/startup.mjs" "$server" || echo "The page's start-up figure could not be measured"
fi
clap=$(find "$out" -name Korvel.clap -type f | head -n 1)
if [ -n "$clap" ]; then
  echo "The plug-in's scan (process start to descriptor) and first use, 5 rounds:"
  "$out/bench/kv_plugin_scan" 5 "$clap" || echo "The plug-in's scan could not be measured"
  echo "The plug-in's activate with its default instrument, and its first note, per rate, 3 rounds:"
  "$out/bench/kv_plugin_activate" 3 "$clap" || echo "The plug-in's activate could not be measured"
fi
