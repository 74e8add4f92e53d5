#!/usr/bin/env bash
# Removes what scripts/install.sh installed: every file and link in
# build/install/install_manifest.txt, then every folder the install made
# (build/install/install_folders.txt) that is empty once those files are gone. A folder that
# was there before the install, or that holds anything else now, stays.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/install"
manifest="$out/install_manifest.txt"
folders="$out/install_folders.txt"
if [ ! -f "$manifest" ]; then
  echo "uninstall: nothing to remove ($manifest is not there: scripts/install.sh writes it)" >&2
  exit 1
fi
removed=0
while IFS= read -r file; do
  [ -n "$file" ] || continue
  if [ -e "$file" ] || [ -L "$file" ]; then rm -f -- "$file" && removed=$((removed + 1)); fi
done <"$manifest"
emptied=0
if [ -f "$folders" ]; then
  while IFS= read -r dir; do
    [ -n "$dir" ] && rmdir -- "$dir" 2>/dev/null && emptied=$((emptied + 1))
  done <"$folders"
fi
rm -f "$manifest" "$folders"
echo "Korvel is uninstalled: $removed files and $emptied folders removed."
