# The settings reader: a table of files, the JSON test suite as skipped values, the
# debug text and the file read.
if(QUVEX_TESTS)
  add_executable(launcher-settings-tests ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp)
  target_link_libraries(launcher-settings-tests PRIVATE launcher_lib GTest::gtest_main)
  include(${CMAKE_SOURCE_DIR}/tests/support/testdata.cmake)
  quvex_use_testdata(launcher-settings-tests)
  gtest_discover_tests(launcher-settings-tests DISCOVERY_TIMEOUT 120)
endif()
