# The shell's core: unit tests, and a test program whose own pages drive the real
# windows, bridge and events under Xvfb (shell_window_test.py).
if(QUVEX_TESTS)
  add_executable(shell-core-tests ${CMAKE_CURRENT_LIST_DIR}/core_test.cpp)
  target_include_directories(shell-core-tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
  target_link_libraries(shell-core-tests PRIVATE shell GTest::gtest_main)
  gtest_discover_tests(shell-core-tests DISCOVERY_TIMEOUT 120)

  shell_embed_assets(shell_test_pages shell_test_pages ${CMAKE_CURRENT_LIST_DIR}/pages)
  add_executable(shell-test-host ${CMAKE_CURRENT_LIST_DIR}/host/test_host.cpp)
  target_include_directories(shell-test-host PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
  target_link_libraries(shell-test-host PRIVATE shell shell_test_pages PkgConfig::BROTLI)

  add_test(NAME shell-windows
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/shell_window_test.py $<TARGET_FILE:shell-test-host>)
  set_tests_properties(shell-windows PROPERTIES TIMEOUT 600
    ENVIRONMENT "SHELL_TEST_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts/shell;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp:print_suppressions=0")
endif()
