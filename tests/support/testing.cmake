# How a test is declared; included once from the top CMakeLists.txt. Every CTest name
# is <module>-<concept> (url, shell, updater, update, launcher; the demo: demo), so that
# `ctest -R <module>-` selects one module: no concept holds another module's name
# followed by "-" (the launcher's update checks are launcher-check). Test sources are
# named *_test.cpp.
#
# quvex_unit_test(<module>-<concept> SOURCES <file>... [LIBRARIES <lib>...] [TIMEOUT <s>])
#   A GoogleTest program <module>-<concept>-tests. Each of its cases is one CTest test,
#   "<module>-<concept>.<Suite>.<Case>". Further include folders or definitions: the
#   usual target_* commands on <module>-<concept>-tests.
#
# quvex_desktop_test(<module>-<concept> COMMAND <program> <arg>... [TIMEOUT <s>]
#                    [LEAK_SUPPRESSIONS <file>] [ENVIRONMENT <VAR=value>...]
#                    [PROPERTIES <property> <value>...])
#   A test of a whole program that starts its own Xvfb, buses and fakes. Under the
#   sanitizers LeakSanitizer skips the leaks that GTK and WebKitGTK keep until exit
#   (shell/tests/lsan.supp unless LEAK_SUPPRESSIONS names a stricter list).
#
# quvex_include_tests(): each tests/*.cmake of the calling folder, when the tests are
#   built (QUVEX_TESTS).

set(QUVEX_LEAK_SUPPRESSIONS "${CMAKE_SOURCE_DIR}/shell/tests/lsan.supp")

function(quvex_unit_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name}-tests ${ARG_SOURCES})
  target_link_libraries(${name}-tests PRIVATE ${ARG_LIBRARIES} GTest::gtest_main)
  set(_properties "")
  if(ARG_TIMEOUT)
    set(_properties PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
  gtest_discover_tests(${name}-tests DISCOVERY_TIMEOUT 120 TEST_PREFIX "${name}." ${_properties})
endfunction()

function(quvex_desktop_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;LEAK_SUPPRESSIONS" "COMMAND;ENVIRONMENT;PROPERTIES" ${ARGN})
  if(NOT ARG_LEAK_SUPPRESSIONS)
    set(ARG_LEAK_SUPPRESSIONS "${QUVEX_LEAK_SUPPRESSIONS}")
  endif()
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  set(_environment ${ARG_ENVIRONMENT} "LSAN_OPTIONS=suppressions=${ARG_LEAK_SUPPRESSIONS}:print_suppressions=0")
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${_environment}" ${ARG_PROPERTIES})
  if(ARG_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()

macro(quvex_include_tests)
  if(QUVEX_TESTS)
    file(GLOB _quvex_tests_cmake CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cmake)
    foreach(_quvex_f ${_quvex_tests_cmake})
      include(${_quvex_f})
    endforeach()
  endif()
endmacro()
