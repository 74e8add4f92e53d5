# Builds the web page into PAGE_DIR with the workspace's own Vite (cmake -P, from this folder).
if(NOT EXISTS "${SOURCE_DIR}/node_modules/.bin/vite")
  message(FATAL_ERROR "the web page's packages are not installed: run scripts/setup.sh (npm ci in packages/)")
endif()
execute_process(
  COMMAND "${SOURCE_DIR}/node_modules/.bin/vite" build app --outDir "${PAGE_DIR}" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${SOURCE_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "building the web page failed")
endif()
