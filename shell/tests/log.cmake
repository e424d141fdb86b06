# Tests of the log facility and the logging plugin's set-up.
if(QUVEX_TESTS)
  add_executable(shell-log-tests ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp)
  target_include_directories(shell-log-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(shell-log-tests PRIVATE shell GTest::gtest_main)
  gtest_discover_tests(shell-log-tests DISCOVERY_TIMEOUT 120)
endif()
