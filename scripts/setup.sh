#!/usr/bin/env bash
# Installs every Debian package that building, testing, fuzzing and benchmarking Korvel
# needs (clang 14, its runtimes and lld build the sanitizer tree and the libFuzzer targets;
# OpenSSL's libcrypto gives the content feed its hashes and checks updates' signatures; zlib
# and zip serve only the tests, as oracles for our own zip and DEFLATE code, and so does unzip,
# which the app's update install script also runs (/usr/bin/unzip); RtAudio and RtMidi drive the sound card
# and MIDI inputs, and the tests run a private JACK server on its dummy driver; GTK gives the
# host its panels and GIO its trash, and the tests show them on a private Xvfb display, some
# under openbox, a small window manager, as a desktop would;
# WebKitGTK shows the page and libcurl fetches over HTTPS; the page is built with the
# machine's Node.js and tested in Debian's Chromium; dpf-source carries the CLAP headers and
# qtractor's scanner checks the plug-in as a real host would; locales has the German locale's
# source, which the plug-in's tests compile with localedef to read texts under a decimal comma).
# Then installs the web page's npm packages (npm ci in packages/).
# Run as root. Quiet and idempotent: when everything is present it returns at once.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  nlohmann-json3-dev libeigen3-dev libboost1.81-dev libsndfile1-dev
  libgtest-dev libgmock-dev libbenchmark-dev libfftw3-dev
  clang-14 libclang-rt-14-dev lld
  libssl-dev
  zlib1g-dev zip unzip
  librtaudio-dev librtmidi-dev libasound2-dev jackd2 libjack-jackd2-dev
  libgtk-3-dev xvfb xauth dbus linux-perf openbox
  libwebkit2gtk-4.1-dev libsoup-3.0-dev glib-networking libcurl4-openssl-dev
  nodejs chromium chromium-driver
  dpf-source qtractor locales
)

# Another apt or dpkg run (an unattended upgrade, a second terminal) holds the package locks
# for a while: wait for it, up to ten minutes, instead of failing at once.
lock_wait=600
with_package_lock() {
  local waited=0 log
  log=$(mktemp)
  while true; do
    if "$@" 2>"$log"; then rm -f "$log"; return 0; fi
    if ! grep -qiE 'could not get lock|unable to acquire|is locked by another process|resource temporarily unavailable' "$log" ||
       [ "$waited" -ge "$lock_wait" ]; then
      cat "$log" >&2; rm -f "$log"; return 1
    fi
    [ "$waited" -eq 0 ] && echo "setup: another package manager holds the lock; waiting (up to $((lock_wait / 60)) minutes)" >&2
    sleep 5; waited=$((waited + 5))
  done
}

install_packages() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # jackd2 asks whether to raise real-time limits; the tests run their JACK server without them.
  with_package_lock debconf-set-selections <<<'jackd2 jackd/tweak_rt_limits boolean false'
  with_package_lock apt-get -o DPkg::Lock::Timeout=$lock_wait update -qq
  with_package_lock apt-get -o DPkg::Lock::Timeout=$lock_wait install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The web page's npm packages, exactly as package-lock.json names them. A stamp of the lock
# file's hash inside node_modules skips the install when nothing changed.
install_page_packages() {
  local folder stamp lock
  folder="$(cd "$(dirname "$0")/.." && pwd)/packages"
  [ -f "$folder/package-lock.json" ] || return 0
  stamp="$folder/node_modules/.korvel-lock"
  lock=$(sha256sum "$folder/package-lock.json" | cut -d' ' -f1)
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$lock" ] && [ -x "$folder/node_modules/.bin/vite" ] && return 0
  (cd "$folder" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$lock" >"$stamp"
}

install_packages
install_page_packages
