#!/usr/bin/env bash
# What the app costs while it runs: starts a private X server and a private JACK server on
# its dummy driver at 48 kHz in 64-frame periods, starts korvel with its window shown
# (fresh settings and data), waits for it to settle, and reports the CPU time of its whole
# process tree (the page's web processes included) over a window, as a share of one core:
# first with the window shown, then minimised (iconified through xdotool when present).
#   bench/app/idle-load.sh <korvel program> [seconds (default 30)]
set -euo pipefail
program=$1
seconds=${2:-30}
ticks=$(getconf CLK_TCK)
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

display=:$(( 90 + RANDOM % 400 ))
Xvfb "$display" -screen 0 1600x1000x24 >/dev/null 2>&1 & pids+=($!)
server="kvload-$$"
JACK_NO_AUDIO_RESERVATION=1 jackd --no-realtime -n "$server" -d dummy -r 48000 -p 64 >/dev/null 2>&1 & pids+=($!)
sleep 2
export DISPLAY=$display JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
"$program" --data "$work/D" >"$work/out.txt" 2>&1 & app=$!
pids+=("$app")

# CPU ticks of a process and all its descendants.
tree_ticks() {
  local total=0 p
  for p in $(pstree -p -T "$1" 2>/dev/null | grep -o '([0-9]\+)' | tr -d '()'); do
    [ -r "/proc/$p/stat" ] || continue
    total=$(( total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0) ))
  done
  echo "$total"
}
measure() {
  local before after
  before=$(tree_ticks "$app")
  sleep "$seconds"
  after=$(tree_ticks "$app")
  awk -v d=$(( after - before )) -v t="$ticks" -v s="$seconds" 'BEGIN { printf "%.1f %% of a core", 100 * d / t / s }'
}

sleep 15  # start-up, the page's first load and the engine's first rebuild
echo "korvel under JACK's dummy driver at 64 frames, window shown, ${seconds} s: $(measure)"
if command -v xdotool >/dev/null; then
  for window in $(xdotool search --pid "$app" 2>/dev/null); do xdotool windowminimize "$window" 2>/dev/null || true; done
  sleep 3
  echo "korvel, window minimised, ${seconds} s: $(measure)"
fi
