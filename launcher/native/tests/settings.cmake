# The settings reader: a table of files, the JSON test suite as skipped values, the
# debug text and the file read.
if(QUVEX_TESTS)
  add_executable(launcher-settings-tests ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp)
  target_link_libraries(launcher-settings-tests PRIVATE launcher_lib GTest::gtest_main)
  target_compile_definitions(launcher-settings-tests PRIVATE QUVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(launcher-settings-tests)
endif()
