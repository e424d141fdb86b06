# What shell_base gives every program, without GTK.
if(QUVEX_TESTS)
  add_executable(shell-base-tests ${CMAKE_CURRENT_LIST_DIR}/base_test.cpp)
  target_link_libraries(shell-base-tests PRIVATE shell_base GTest::gtest_main)
  gtest_discover_tests(shell-base-tests DISCOVERY_TIMEOUT 120)
endif()
