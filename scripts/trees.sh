# Sourced by scripts/test.sh and fuzz/run.sh: configures the two build trees.
#   build/test     clang 14, AddressSanitizer and UndefinedBehaviorSanitizer at -O1, with
#                  libFuzzer's coverage: the test suite and the fuzz targets share its engine
#                  library, which is compiled once for both. Its debug information is line
#                  tables only: the sanitizers' reports still name every frame's file and
#                  line, and compiling and linking take much less time than with full -g.
#   build/release  g++, optimised: the test suite again, and the benchmarks.
# Both treat warnings as errors (KV_WERROR); a user's own build does not.
# Both share the compiler cache; a clone in another folder (CI's fresh checkout) hits the
# same entries.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
# The sanitizer tree's tests use a precompiled header: the cache can serve the header and
# the sources compiled with it only when it ignores the headers' times.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

configure_sanitizer_tree() {
  local tree="$root/build/test"
  # A tree configured by another compiler cannot switch in place.
  if [ -f "$tree/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-14' "$tree/CMakeCache.txt"; then
    rm -rf "$tree"
  fi
  cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON -DKV_FUZZ=ON \
    -DKV_BUILD_BENCH=OFF -DKV_WERROR=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only >/dev/null
}

configure_release_tree() {
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKV_BUILD_TESTS=ON -DKV_BUILD_BENCH=ON -DKV_WERROR=ON >/dev/null
}
