#!/usr/bin/env bash
# The program's main job: set up, build everything optimised, run the benchmarks (their
# full tables go to files), render the built-in test riff through a rig of built-in
# modules to a WAV file you can listen to, and print a short summary of the headline
# figures. Benchmarks are named Area/Thing (Amp/TubeAmp, Dsp/Convolver, Engine/Process),
# and each speed figure is one "x realtime" counter: seconds of audio per CPU second.
# Extra arguments go to Google Benchmark (for example --benchmark_filter=^Nam/ for one area).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
out="$root/build/release"
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF >/dev/null
cmake --build "$out" -j "$(nproc)"

echo "Running the benchmarks (a few minutes); full tables: $out/benchmarks.txt"
"$out/bench/kv_bench" --benchmark_counters_tabular=true \
  --benchmark_out="$out/benchmarks.json" --benchmark_out_format=json "$@" >"$out/benchmarks.txt"

if [ -x "$out/bench/kv_riff" ]; then
  "$out/bench/kv_riff" "$out/korvel-test-riff.wav" "$out/benchmarks.json"
else
  tail -n 40 "$out/benchmarks.txt"
fi

# The page's time to "interactive" in Chromium against the page server with an eight-track
# session (goal: under 1 s); skipped where Chromium or the page's packages are missing.
server="$out/tests/pageserver/server/kv_page_server"
if [ -x /usr/bin/chromium ] && [ -x "$server" ] && [ -d "$root/packages/node_modules/playwright-core" ]; then
  node "$root/packages/app/bench/startup.mjs" "$server" || echo "The page's start-up figure could not be measured"
fi
