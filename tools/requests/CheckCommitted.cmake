# Fails when the committed generated module COMMITTED differs from FRESH, the one this build
# just wrote (cmake -P).
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${FRESH}" "${COMMITTED}" RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  file(RELATIVE_PATH shown "${CMAKE_CURRENT_LIST_DIR}/../.." "${COMMITTED}")
  message(FATAL_ERROR "${shown} is stale: the protocol changed. Run `cmake --build <tree> --target kv_page_modules_update` and commit the result.")
endif()
