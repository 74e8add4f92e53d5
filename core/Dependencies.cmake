# Libraries the engine library links. Areas add what they need here.
find_package(PkgConfig REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(Boost 1.81 REQUIRED)
pkg_check_modules(KV_SNDFILE REQUIRED IMPORTED_TARGET sndfile)

target_link_libraries(kv_core PUBLIC Eigen3::Eigen Boost::boost PkgConfig::KV_SNDFILE)
