# Libraries the engine library links. Areas add what they need here.
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED)
pkg_check_modules(KV_SNDFILE REQUIRED IMPORTED_TARGET sndfile)
# The content feed's SHA-256 (and the updater's signature checks) come from OpenSSL 3.
pkg_check_modules(KV_CRYPTO REQUIRED IMPORTED_TARGET libcrypto>=3)

target_link_libraries(kv_core PUBLIC Boost::boost PkgConfig::KV_SNDFILE PkgConfig::KV_CRYPTO)

# The neural capture runtime and the capture reader are optimised in every build: the
# runtime's per-frame loops are built on small inline vector helpers, which unoptimised
# run some fifty times slower, and the reader scans and parses files of up to 64 MB; the
# sanitizer builds' runs of real captures and of files at the limits would take minutes.
file(GLOB KV_NAM_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/nam/*.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/src/capture/*.cpp)
if(NOT CMAKE_BUILD_TYPE MATCHES "Release|RelWithDebInfo|MinSizeRel")
  set_source_files_properties(${KV_NAM_SOURCES} PROPERTIES COMPILE_OPTIONS -O2)
endif()
