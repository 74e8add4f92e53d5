#!/usr/bin/env bash
# What the app costs while it runs, beside the engine alone: starts a private X server and a
# private JACK server on its dummy driver at 48 kHz in 64-frame periods, and measures the CPU
# time (utime + stime from /proc) of korvel's whole process tree (the page's web processes
# included) over a window, as a share of one core, with its window shown (fresh settings and
# data). Three phases:
#   idle      the empty rig, nothing fed
#   silent    a preset's rig (KV_LOAD_RIG, default the factory "British Crunch"), nothing fed
#   playing   that rig with the test riff fed in by a JACK client of its own (kv_riff_jack)
# In each phase the engine alone (kv_engine_jack: the plug-in core playing the same rig in a
# JACK client of its own, ticked as the app ticks it) and every program given (an old and a
# new build) are measured in turn, in two rounds, so that each meets the same machine load.
# The summary gives, per phase and program, the whole tree, the app's own process without
# the web processes, its audio thread ("kv-audio"), the difference to the engine and the
# audio thread's ratio to the engine's; then a table of the busiest threads.
#   bench/app/idle-load.sh <korvel program>... [seconds (default 30)]
#   KV_LOAD_ENGINE=<kv_engine_jack>   required; kv_riff_jack is taken from beside it
#   KV_LOAD_RIG=<preset file>         the rig of the silent and playing phases
#   KV_LOAD_PHASES="idle silent playing"   the phases to run, in this order
#   KV_LOAD_MINIMISED=1   also measure each app with its window minimised (xdotool)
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
usage="usage: KV_LOAD_ENGINE=<kv_engine_jack> idle-load.sh <korvel program>... [seconds]"
[ ${#programs[@]} -gt 0 ] || { echo "$usage" >&2; exit 2; }
[ -n "${KV_LOAD_ENGINE:-}" ] || { echo "$usage" >&2; exit 2; }
riff_program=$(dirname "$(readlink -f "$KV_LOAD_ENGINE")")/kv_riff_jack
[ -x "$riff_program" ] || { echo "no kv_riff_jack beside $KV_LOAD_ENGINE" >&2; exit 2; }
phases=${KV_LOAD_PHASES:-idle silent playing}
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
rig=${KV_LOAD_RIG:-$content/presets/Crunch/British Crunch.kvpreset}
mkdir -p "$work/engine"
cp "$KV_LOAD_ENGINE" "$work/engine/kv_engine_jack"
ln -s "$content" "$work/engine/content"
"$work/engine/kv_engine_jack" settings "$rig" "$work/rig.settings" 2>/dev/null

# CPU ticks of a process and all its descendants, per thread: "pid/tid process:thread ticks"
# (names without spaces; a process's first thread is "main").
tree_ticks() {
  local p t thread
  for p in $(pstree -p -T "$1" 2>/dev/null | grep -o '([0-9]\+)' | tr -d '()'); do
    for t in /proc/"$p"/task/*; do
      [ -r "$t/stat" ] || continue
      thread=$(tr ' ' _ <"$t"/comm 2>/dev/null) || continue
      [ "${t##*/}" = "$p" ] && thread=main
      awk -v id="$p/${t##*/}" -v name="$(tr ' ' _ </proc/"$p"/comm 2>/dev/null):$thread" \
        '{ sub(/^.*\) /, ""); print id, name, $12 + $13 }' "$t/stat" 2>/dev/null || true
    done
  done
}
# One window over the tree of $1, as shares of a core: "total", "own" (the root process
# alone), "audio" (its kv-audio thread, or for a build that names none the busiest thread
# of the root process named as the process, the main thread aside) and a "row" per thread
# name.
measure() {
  local before after
  before=$(tree_ticks "$1")
  sleep "$seconds"
  after=$(tree_ticks "$1")
  join <(sort <<<"$before") <(sort <<<"$after") | awk -v t="$ticks" -v s="$seconds" -v root="$1" '
    { d = $5 - $3; split($1, id, "/"); total += d; if (id[1] == root) own += d
      if ($2 ~ /:kv-audio$/) audio += d; rows[$2] += d
      # A build that does not name its audio thread: the busiest unnamed one of the app.
      split($2, name, ":"); if (id[1] == root && id[2] != root && name[1] == name[2] && d > unnamed) unnamed = d }
    END {
      if (audio == 0) audio = unnamed
      printf "total %.2f\nown %.2f\naudio %.2f\n", 100 * total / t / s, 100 * own / t / s, 100 * audio / t / s
      for (r in rows) if (rows[r] > 0) printf "row %.2f %s\n", 100 * rows[r] / t / s, r
    }'
}
# Whether the server still runs the client whose ports start so.
connected() { jack_lsp 2>/dev/null | grep -q "^$1"; }
note() { connected "$1" || echo "  (JACK dropped the client during the run: the figure leaves out the audio)"; }
# Keeps one run's figures: phase, label, round, then measure's lines.
keep() {
  local phase=$1 label=$2 round=$3 figures=$4
  awk -v p="$phase" -v l="$label" -v r="$round" '{ print p, l, r, $0 }' <<<"$figures" >>"$work/figures"
  echo "  $label: $(awk '$1 == "total" { t = $2 } $1 == "own" { o = $2 } $1 == "audio" { a = $2 }
    END { printf "%.1f %% of a core (its own process %.1f, audio thread %.1f)", t, o, a }' <<<"$figures")"
}

run_engine() {
  local phase=$1 round=$2 rigfile=""
  [ "$phase" = idle ] || rigfile=$rig
  "$work/engine/kv_engine_jack" run "$rigfile" >/dev/null 2>&1 & local engine=$!
  sleep 5
  keep "$phase" engine "$round" "$(measure "$engine")"
  note "Korvel engine:"
  kill "$engine"; wait "$engine" 2>/dev/null || true
}
run_app() {
  local phase=$1 round=$2 index=$3 program=${programs[$3]} home="$work/home-$RANDOM"
  mkdir -p "$home"
  local arguments=(--data "$home/D")
  if [ "$phase" != idle ]; then cp "$work/rig.settings" "$home/settings"; arguments+=(--settings "$home/settings"); fi
  HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
    "$program" "${arguments[@]}" >"$home/out.txt" 2>&1 & local app=$!
  sleep 15  # start-up, the page's first load and the engine's first rebuild
  keep "$phase" "app$index" "$round" "$(measure "$app")"
  note "Korvel:"
  if [ -n "${KV_LOAD_MINIMISED:-}" ] && command -v xdotool >/dev/null; then
    for window in $(xdotool search --pid "$app" 2>/dev/null); do xdotool windowminimize "$window" 2>/dev/null || true; done
    sleep 3
    keep "$phase-minimised" "app$index" "$round" "$(measure "$app")"
  fi
  kill "$app"; wait "$app" 2>/dev/null || true
}

echo "JACK's dummy driver at 48 kHz, 64 frames; ${seconds} s windows; rig of the silent and playing phases: $rig"
for index in "${!programs[@]}"; do echo "app$index: ${programs[$index]}"; done
echo "load average at the start $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
for phase in $phases; do
  riff=
  if [ "$phase" = playing ]; then
    "$riff_program" "Korvel:inport 0" "Korvel engine:in" >/dev/null 2>&1 & riff=$!; pids+=($riff)
  fi
  for round in 1 2; do
    echo "$phase, round $round (load average $(cut -d' ' -f1 /proc/loadavg)):"
    run_engine "$phase" "$round"
    for index in "${!programs[@]}"; do run_app "$phase" "$round" "$index"; done
  done
  [ -z "$riff" ] || { kill "$riff"; wait "$riff" 2>/dev/null || true; }
done
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"

# The means over the rounds.
echo
echo "Means of both rounds, % of a core:"
awk '
  $4 == "total" || $4 == "own" || $4 == "audio" { sum[$1 " " $2 " " $4] += $5; n[$1 " " $2 " " $4]++
    if (!(($1 " " $2) in seen)) { seen[$1 " " $2] = 1; order[++runs] = $1 " " $2 } }
  END {
    printf "%-18s %-8s %8s %10s %8s %12s %14s\n", "phase", "program", "all", "app alone", "audio", "all-engine", "audio/engine"
    for (i = 1; i <= runs; i++) {
      split(order[i], key, " "); p = key[1]; l = key[2]
      t = sum[order[i] " total"] / n[order[i] " total"]; o = sum[order[i] " own"] / n[order[i] " own"]
      a = sum[order[i] " audio"] / n[order[i] " audio"]
      e = (p " engine total") in sum ? sum[p " engine total"] / n[p " engine total"] : 0
      ea = (p " engine audio") in sum ? sum[p " engine audio"] / n[p " engine audio"] : 0
      if (l == "engine") printf "%-18s %-8s %8.1f %10.1f %8.1f\n", p, l, t, o, a
      else printf "%-18s %-8s %8.1f %10.1f %8.1f %+12.1f %14s\n", p, l, t, o, a, t - e,
        (ea > 0 ? sprintf("%.2f", a / ea) : "-")
    }
  }' "$work/figures"

# The busiest threads, per phase: one column per program, means of both rounds.
for phase in $(awk '{ print $1 }' "$work/figures" | awk '!seen[$0]++'); do
  echo
  echo "Threads in the $phase phase (% of a core, means of both rounds; process:thread):"
  awk -v p="$phase" '
    $1 == p && $4 == "row" { sum[$6 SUBSEP $2] += $5; rows[$6] = 1; if (!($2 in seen)) { seen[$2] = 1; labels[++count] = $2 } }
    $1 == p && $4 == "total" { rounds[$2]++ }
    END {
      for (r in rows) { big = 0; for (i = 1; i <= count; i++) { v = sum[r SUBSEP labels[i]] / rounds[labels[i]]; if (v > big) big = v }
        if (big >= 0.1) printf "%s %.3f\n", r, big }
    }' "$work/figures" | sort -k2 -rn | head -16 | while read -r name _; do
    awk -v p="$phase" -v name="$name" '
      $1 == p && $4 == "row" && $6 == name { sum[$2] += $5 }
      $1 == p && $4 == "total" { rounds[$2]++; if (!($2 in seen)) { seen[$2] = 1; labels[++count] = $2 } }
      END { printf "  %-42s", name; for (i = 1; i <= count; i++) printf " %s %5.2f", labels[i], sum[labels[i]] / rounds[labels[i]]; printf "\n" }' \
      "$work/figures"
  done
done
