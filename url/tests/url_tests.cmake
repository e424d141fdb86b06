# Tests of the weburl library.

# The conformance data lives beside the clone (CI has a copy of shared/ there);
# it is read at run time, never copied into the project. Where it is absent the cases
# that need it skip, and fail when CI is set (tests/support/testdata.hpp).
set(WEBURL_TESTDATA_DIR "${QUVEX_SHARED_TESTDATA}" CACHE PATH
    "Folder holding url/urltestdata.json and url/IdnaTestV2.json")

# url-check: JSON lines [input, base] in, href or {"failure": text} out.
add_executable(url-check tests/url_check.cpp)
target_link_libraries(url-check PRIVATE weburl nlohmann_json::nlohmann_json)

quvex_unit_test(url-parser SOURCES tests/url_test.cpp LIBRARIES weburl nlohmann_json::nlohmann_json TIMEOUT 600)
quvex_use_testdata(url-parser-tests FOLDER "${WEBURL_TESTDATA_DIR}")
target_compile_definitions(url-parser-tests PRIVATE WEBURL_CASES_FILE="${CMAKE_CURRENT_SOURCE_DIR}/tests/cases.json")

# url-check itself, on a few lines with known answers.
add_test(NAME url-check-tool
  COMMAND ${CMAKE_COMMAND} -DURL_CHECK=$<TARGET_FILE:url-check>
          -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/tests/check_tool.in
          -DEXPECTED=${CMAKE_CURRENT_SOURCE_DIR}/tests/check_tool.expected
          -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/scripts/check_tool.cmake)

# Differential check against the reference implementation (npm whatwg-url, a dev
# dependency of tests/differential: run `npm ci` there first). Skips (exit 77)
# only when its node_modules are absent.
find_program(WEBURL_NODE node)
if(WEBURL_NODE)
  add_test(NAME url-differential
    COMMAND ${WEBURL_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/differential/differential.js
            --url-check $<TARGET_FILE:url-check>
            --cases ${CMAKE_CURRENT_SOURCE_DIR}/tests/cases.json
            --testdata ${WEBURL_TESTDATA_DIR}/url/urltestdata.json)
else()
  add_test(NAME url-differential COMMAND ${CMAKE_COMMAND} -E echo "node not found: the differential check needs node")
  set_tests_properties(url-differential PROPERTIES WILL_FAIL TRUE)
endif()
set_tests_properties(url-differential PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
