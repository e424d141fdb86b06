# Runs url-check on INPUT and compares its output with EXPECTED, line by line.
# cmake -DURL_CHECK=... -DINPUT=... -DEXPECTED=... -P check_tool.cmake
execute_process(COMMAND "${URL_CHECK}" INPUT_FILE "${INPUT}" OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "url-check exited with ${rc}")
endif()
file(READ "${EXPECTED}" expected)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "url-check output differs.\n--- expected\n${expected}--- got\n${out}")
endif()
message(STATUS "url-check: output as expected")
