#!/usr/bin/env bash
# Builds Korvel optimised and installs it under PREFIX (default ~/.local):
#   PREFIX/bin/korvel, PREFIX/lib/clap/Korvel.clap, PREFIX/share/korvel/content,
#   PREFIX/share/applications/korvel.desktop and the icon under PREFIX/share/icons.
# For a prefix inside your home, the plug-in is also linked from ~/.clap, the CLAP folder
# hosts search. Every installed file and link is listed in build/install/install_manifest.txt:
#   xargs -d '\n' rm -f < build/install/install_manifest.txt     # uninstalls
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
cmake --install "$out" >/dev/null

manifest="$out/install_manifest.txt"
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
command -v update-desktop-database >/dev/null && update-desktop-database -q "$prefix/share/applications" || true
echo "Korvel is installed in $prefix (files listed in $manifest)."
