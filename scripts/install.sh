#!/usr/bin/env bash
# Builds Korvel optimised and installs it under PREFIX (default ~/.local):
#   PREFIX/bin/korvel, PREFIX/lib/clap/Korvel.clap, PREFIX/share/korvel/content,
#   PREFIX/share/applications/korvel.desktop and the icon under PREFIX/share/icons.
# For a prefix inside your home, the plug-in is also linked from ~/.clap, the CLAP folder
# hosts search. Every installed file and link is listed in build/install/install_manifest.txt
# and every folder the install made in build/install/install_folders.txt;
# scripts/uninstall.sh removes both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-"$HOME/.local"}
case "$prefix" in /*) ;; *) prefix="$PWD/$prefix" ;; esac

bash "$root/scripts/setup.sh"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
out="$root/build/install"
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$out" --target korvel korvel_clap -j "$(nproc)"

# The folders that are there before the install: every other folder above an installed file
# is the install's own, and the uninstall removes it again.
manifest="$out/install_manifest.txt"
folders="$out/install_folders.txt"
before=$(mktemp)
trap 'rm -f "$before"' EXIT
for top in "$prefix" "$HOME/.clap"; do
  if [ -d "$top" ]; then find "$top" -type d; fi
done | sort -u >"$before"
cmake --install "$out" >/dev/null
case "$prefix/" in
  "$HOME"/*)
    link="$HOME/.clap/Korvel.clap"
    if [ ! -e "$link" ] || [ -L "$link" ]; then
      mkdir -p "$HOME/.clap"
      ln -sfn "$prefix/lib/clap/Korvel.clap" "$link"
      # CMake ends the manifest without a line break.
      if [ -s "$manifest" ] && [ -n "$(tail -c 1 "$manifest")" ]; then echo >>"$manifest"; fi
      echo "$link" >>"$manifest"
    fi
    ;;
esac
earlier=""
if [ -f "$folders" ]; then earlier=$(cat "$folders"); fi
# Each installed file's folders up to the prefix (or ~/.clap), deepest first, with those an
# earlier install made (they were already there this time, but are still the install's).
while IFS= read -r file; do
  dir=$(dirname "$file")
  while [ "$dir" != "$prefix" ] && [ "$dir" != "$HOME" ] && [ "$dir" != / ]; do
    printf '%s\n' "$dir"
    dir=$(dirname "$dir")
  done
done <"$manifest" | { cat; printf '%s\n' "$prefix"; } | sort -u | grep -vxF -f "$before" |
  { cat; printf '%s' "$earlier"; } | sort -u | awk '{ print length($0) "\t" $0 }' |
  sort -rn | cut -f2- >"$folders" || true
command -v update-desktop-database >/dev/null && update-desktop-database -q "$prefix/share/applications" || true
echo "Korvel is installed in $prefix (files listed in $manifest)."
