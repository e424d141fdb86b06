# The HTTP clients' libcurl set-up and head reading, against a loopback server.
if(QUVEX_TESTS)
  add_executable(shell-curl-tests ${CMAKE_CURRENT_LIST_DIR}/curl_test.cpp)
  target_link_libraries(shell-curl-tests PRIVATE shell_curl GTest::gtest_main Threads::Threads)
  gtest_discover_tests(shell-curl-tests DISCOVERY_TIMEOUT 120)
endif()
