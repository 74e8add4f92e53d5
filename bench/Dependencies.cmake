# Reference libraries that only the benchmarks compare against; the engine never links them.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KV_FFTW REQUIRED IMPORTED_TARGET fftw3f fftw3)
target_link_libraries(kv_bench PRIVATE PkgConfig::KV_FFTW)
# zlib packs the zip benchmark's data and is the reference its decoder is timed against.
find_package(ZLIB REQUIRED)
target_link_libraries(kv_bench PRIVATE ZLIB::ZLIB)
