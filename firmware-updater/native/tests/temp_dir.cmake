# Where the firmware image is kept: the temporary-folder choice, and a download that lands there.
if(QUVEX_TESTS)
  add_executable(updater-temp-dir-tests
    ${CMAKE_CURRENT_LIST_DIR}/temp_dir_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download_server.cpp)
  target_link_libraries(updater-temp-dir-tests PRIVATE app_lib GTest::gtest_main OpenSSL::SSL OpenSSL::Crypto)
  gtest_discover_tests(updater-temp-dir-tests DISCOVERY_TIMEOUT 120)
endif()
