# flash_device against receivers at its bounds: an endless answer, a slow reader.
if(QUVEX_TESTS)
  add_executable(updater-flash-limits-tests ${CMAKE_CURRENT_LIST_DIR}/flash_limits_test.cpp)
  target_link_libraries(updater-flash-limits-tests PRIVATE app_lib GTest::gtest_main)
  gtest_discover_tests(updater-flash-limits-tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120)
endif()
