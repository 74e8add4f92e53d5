# zlib is the reference the inflate target compares our DEFLATE decoder with; the engine
# never links it.
find_package(ZLIB REQUIRED)
target_link_libraries(fuzz_inflate PRIVATE ZLIB::ZLIB)
