#!/usr/bin/env bash
# What the app costs while it runs: starts a private X server and a private JACK server on
# its dummy driver at 48 kHz in 64-frame periods, starts korvel with its window shown
# (fresh settings and data), waits for it to settle, and reports the CPU time of its whole
# process tree (the page's web processes included) over a window, as a share of one core:
# first with the window shown, then minimised (iconified through xdotool when present).
# Several programs (an old and a new build) are measured in turn, in two rounds, so that
# each meets the same machine load; beside them, the engine alone when KV_LOAD_ENGINE names
# kv_engine_jack (the plug-in core playing the same rig in a JACK client of its own).
#   bench/app/idle-load.sh <korvel program>... [seconds (default 30)]
#   KV_LOAD_RIG=<preset file>   play that preset's rig (default: the empty rig)
#   KV_LOAD_ENGINE=<kv_engine_jack>   measure the engine alone as well
#   KV_LOAD_THREADS=1   list the busiest threads of each run
# A run whose JACK client the server dropped (a starved server does that) says so: its
# figure leaves out the audio.
set -euo pipefail
# A desktop session has a session bus. Without one GLib starts dbus-launch by fork while the
# app starts, after the app has made its recording ring: every page of that ring becomes
# copy-on-write, and the audio thread takes a page fault per page through the ring's first
# minute, inside the measured window. So the whole run gets a private bus of its own.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- bash "$0" "$@"
fi
programs=()
seconds=30
for argument in "$@"; do
  if [[ $argument =~ ^[0-9]+$ ]]; then seconds=$argument; else programs+=("$argument"); fi
done
[ ${#programs[@]} -gt 0 ] || { echo "usage: idle-load.sh <korvel program>... [seconds]" >&2; exit 2; }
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

# The engine alone finds the factory content beside itself, as the app does.
content=$(dirname "$(readlink -f "${programs[0]}")")/content
if [ -n "${KV_LOAD_ENGINE:-}" ]; then
  mkdir -p "$work/engine"
  cp "$KV_LOAD_ENGINE" "$work/engine/kv_engine_jack"
  ln -s "$content" "$work/engine/content"
fi
if [ -n "${KV_LOAD_RIG:-}" ]; then
  [ -n "${KV_LOAD_ENGINE:-}" ] || { echo "KV_LOAD_RIG needs KV_LOAD_ENGINE (it writes the app's settings)" >&2; exit 2; }
  "$work/engine/kv_engine_jack" settings "$KV_LOAD_RIG" "$work/rig.settings" 2>/dev/null
fi

# CPU ticks of a process and all its descendants; with a second argument, per thread.
tree_ticks() {
  local p t
  for p in $(pstree -p -T "$1" 2>/dev/null | grep -o '([0-9]\+)' | tr -d '()'); do
    for t in /proc/"$p"/task/*; do
      [ -r "$t/stat" ] || continue
      awk -v id="$p/${t##*/}" -v name="$(cat /proc/"$p"/comm 2>/dev/null):$(cat "$t"/comm 2>/dev/null)" \
        '{ sub(/^.*\) /, ""); print id, name, $12 + $13 }' "$t/stat" 2>/dev/null || true
    done
  done
}
measure() {
  local before after
  before=$(tree_ticks "$1")
  sleep "$seconds"
  after=$(tree_ticks "$1")
  join <(sort <<<"$before") <(sort <<<"$after") | awk -v t="$ticks" -v s="$seconds" -v list="${KV_LOAD_THREADS:-}" '
    { d = $5 - $3; total += d; if (list != "" && d > 0) rows[$2 " " $1] = d }
    END {
      printf "%.1f %% of a core\n", 100 * total / t / s
      if (list != "") for (r in rows) printf "    %5.2f %%  %s\n", 100 * rows[r] / t / s, r
    }' | { read -r head; echo "$head"; sort -rn -k1 | head -12; }
}
# Whether the server still runs the client whose ports start so.
connected() { jack_lsp 2>/dev/null | grep -q "^$1"; }
note() { connected "$1" || echo "  (JACK dropped the client during the run: the figure leaves out the audio)"; }

run_engine() {
  "$work/engine/kv_engine_jack" run "${KV_LOAD_RIG:-}" >/dev/null 2>&1 & local engine=$!
  sleep 5
  echo "the engine alone in a JACK client, ${seconds} s: $(measure "$engine")"
  note "Korvel engine:"
  kill "$engine"; wait "$engine" 2>/dev/null || true
}
run_app() {
  local program=$1 home="$work/home-$RANDOM"
  mkdir -p "$home"
  local arguments=(--data "$home/D")
  if [ -f "$work/rig.settings" ]; then cp "$work/rig.settings" "$home/settings"; arguments+=(--settings "$home/settings"); fi
  HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
    "$program" "${arguments[@]}" >"$home/out.txt" 2>&1 & local app=$!
  sleep 15  # start-up, the page's first load and the engine's first rebuild
  echo "$program, window shown, ${seconds} s: $(measure "$app")"
  note "Korvel:"
  if command -v xdotool >/dev/null; then
    for window in $(xdotool search --pid "$app" 2>/dev/null); do xdotool windowminimize "$window" 2>/dev/null || true; done
    sleep 3
    echo "$program, window minimised, ${seconds} s: $(measure "$app")"
  fi
  kill "$app"; wait "$app" 2>/dev/null || true
}

echo "rig: ${KV_LOAD_RIG:-the empty rig}; JACK's dummy driver at 48 kHz, 64 frames; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for round in 1 2; do
  [ -n "${KV_LOAD_ENGINE:-}" ] && run_engine
  for program in "${programs[@]}"; do run_app "$program"; done
done
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
