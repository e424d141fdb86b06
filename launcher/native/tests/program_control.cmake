# Stopping and starting the configured program: unit tests against copies of a
# harmless probe program, and the real launcher doing it at start-up.
if(QUVEX_TESTS AND TARGET launcher_lib)
  add_executable(launcher-program-probe ${CMAKE_CURRENT_LIST_DIR}/program_control_probe.cpp)

  add_executable(launcher-program-control-tests ${CMAKE_CURRENT_LIST_DIR}/program_control_test.cpp)
  target_link_libraries(launcher-program-control-tests PRIVATE launcher_lib GTest::gtest_main)
  target_compile_definitions(launcher-program-control-tests PRIVATE
    PROBE_PATH="$<TARGET_FILE:launcher-program-probe>"
    TEST_BINARY_DIR="$<TARGET_FILE_DIR:launcher-program-control-tests>")
  add_dependencies(launcher-program-control-tests launcher-program-probe)
  gtest_discover_tests(launcher-program-control-tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120)
endif()

# The real launcher under Xvfb: old copies stopped, one started, start-up goes on.
if(QUVEX_TESTS AND TARGET quvex-launcher AND TARGET launcher-program-probe)
  add_test(NAME launcher-program-control
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/program_control_test.py
            --launcher $<TARGET_FILE:quvex-launcher> --probe $<TARGET_FILE:launcher-program-probe>)
  set_tests_properties(launcher-program-control PROPERTIES TIMEOUT 300
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/shell/tests/lsan.supp:print_suppressions=0")
endif()
