# zlib is the reference the inflate target compares our DEFLATE decoder with; the engine
# never links it.
find_package(ZLIB REQUIRED)
target_link_libraries(kv_fuzzers PRIVATE ZLIB::ZLIB)
# The page server's request judge lives with the page server, in the tests' folder.
if(NOT TARGET kv_pageserver)
  if(NOT TARGET kv_soup_loopback)
    add_subdirectory(${CMAKE_SOURCE_DIR}/tests/support/soup ${CMAKE_BINARY_DIR}/tests/support/soup)
  endif()
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/pageserver/server ${CMAKE_BINARY_DIR}/tests/pageserver/server)
  target_link_libraries(kv_pageserver PUBLIC kv_soup_loopback)
endif()
target_link_libraries(kv_fuzzers PRIVATE kv_pageserver)
