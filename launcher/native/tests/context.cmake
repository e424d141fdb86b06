# The launcher's configuration record and its permission set.
if(QUVEX_TESTS)
  add_executable(launcher-context-tests ${CMAKE_CURRENT_LIST_DIR}/context_test.cpp)
  target_link_libraries(launcher-context-tests PRIVATE launcher_context GTest::gtest_main)
  gtest_discover_tests(launcher-context-tests DISCOVERY_TIMEOUT 120)
endif()
