# Sourced by scripts/test.sh and fuzz/run.sh: configures the two build trees.
#   build/test     clang 14, AddressSanitizer and UndefinedBehaviorSanitizer at -O1, with
#                  libFuzzer's coverage: the test suite and the fuzz targets share its engine
#                  library, which is compiled once for both.
#   build/release  g++, optimised: the test suite again, and the benchmarks.
# Both treat warnings as errors (KV_WERROR); a user's own build does not.
# Both share the compiler cache; a clone in another folder (CI's fresh checkout) hits the
# same entries.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1

configure_sanitizer_tree() {
  local tree="$root/build/test"
  # A tree configured by another compiler cannot switch in place.
  if [ -f "$tree/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-14' "$tree/CMakeCache.txt"; then
    rm -rf "$tree"
  fi
  cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON -DKV_FUZZ=ON \
    -DKV_BUILD_BENCH=OFF -DKV_WERROR=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
}

configure_release_tree() {
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKV_BUILD_TESTS=ON -DKV_BUILD_BENCH=ON -DKV_WERROR=ON >/dev/null
}
