# Shared conformance data beside the clone (see testdata.hpp for the skip rule).
set(QUVEX_SHARED_TESTDATA "${CMAKE_SOURCE_DIR}/../shared/testdata" CACHE PATH
    "Folder of the shared conformance data (url/, json/, ...)")

# quvex_use_testdata(<target> [FOLDER <dir>]): the target's tests find the data through
# quvex_testdata::path() and QUVEX_REQUIRE_TESTDATA.
function(quvex_use_testdata target)
  cmake_parse_arguments(ARG "" "FOLDER" "" ${ARGN})
  if(NOT ARG_FOLDER)
    set(ARG_FOLDER "${QUVEX_SHARED_TESTDATA}")
  endif()
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
  target_compile_definitions(${target} PRIVATE QUVEX_TESTDATA_DIR="${ARG_FOLDER}")
endfunction()
