#!/usr/bin/env bash
# The main job: sets up, builds Korvel optimised and installs it into build/run/installed
# (the app, the plug-in and the factory content, laid out as scripts/install.sh lays them
# out). On a machine with a display and a sound server (JACK or PulseAudio) it then starts
# the app. Without them it plays the built-in test riff through a rig of built-in modules
# and through every factory preset, writes each as a WAV file under build/run, and prints
# how loud each plays (integrated loudness in LUFS, ITU-R BS.1770). The benchmarks are
# scripts/bench.sh.
#   KV_RUN_RENDER=1   render even where the app could start
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
out="$root/build/run"
installed="$out/installed"

# Ninja's "[done/total]" lines, shown as one line a tenth of the way: a cold build takes
# many minutes, and a silent one looks stuck. The whole output goes to the log.
progress() {
  local log=$1 shown=-1 line step total tenth
  : >"$log"
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
    step=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    tenth=$(( step * 10 / total ))
    if [ "$tenth" -gt "$shown" ]; then
      shown=$tenth
      echo "  built $step of $total steps ($(( tenth * 10 )) %, $(( $(date +%s) - started )) s)"
    fi
  done
}

echo "Building Korvel optimised (the first build takes a while)..."
started=$(date +%s)
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=ON \
  -DCMAKE_INSTALL_PREFIX="$installed" >/dev/null
if ! cmake --build "$out" --target korvel korvel_clap kv_riff -j "$(nproc)" 2>&1 | progress "$out/build.log"; then
  grep -E -A3 'error|FAILED' "$out/build.log" | head -n 40 >&2
  echo "the build failed (the whole log: $out/build.log)" >&2
  exit 1
fi
cmake --install "$out" >/dev/null
echo "Built and installed in $(( $(date +%s) - started )) s: $installed/bin/korvel, the plug-in" \
  "$installed/lib/clap/Korvel.clap (CLAP hosts search ~/.clap and /usr/lib/clap; scripts/install.sh" \
  "installs for them)."

has_display() { [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; }
has_sound_server() {
  { command -v jack_lsp >/dev/null && timeout 5 jack_lsp >/dev/null 2>&1; } ||
    { command -v pactl >/dev/null && timeout 5 pactl info >/dev/null 2>&1; }
}

if [ -z "${KV_RUN_RENDER:-}" ] && has_display && has_sound_server; then
  echo "Starting Korvel (korvel --help lists its options)."
  exec "$installed/bin/korvel"
fi

why="no display"
has_display && why="no sound server (JACK or PulseAudio)"
[ -n "${KV_RUN_RENDER:-}" ] && why="KV_RUN_RENDER is set"
echo "Not starting the app ($why): playing the test riff through the engine instead."
riff="$out/bench/kv_riff"
content="$installed/share/korvel/content"
"$riff" "$out/korvel-test-riff.wav"
echo
"$riff" --tour "$content" "$out/tour"
