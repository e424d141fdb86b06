# The updater's command dispatch: argument reading and name matching.
if(QUVEX_TESTS)
  add_executable(dispatch-tests ${CMAKE_CURRENT_LIST_DIR}/dispatch_test.cpp)
  target_link_libraries(dispatch-tests PRIVATE app_lib GTest::gtest_main)
  gtest_discover_tests(dispatch-tests DISCOVERY_TIMEOUT 120)
endif()
