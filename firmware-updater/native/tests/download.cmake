# Tests and benchmark of download_firmware.
if(QUVEX_TESTS)
  find_package(OpenSSL REQUIRED)
  add_executable(updater-download-tests
    ${CMAKE_CURRENT_LIST_DIR}/download_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download_server.cpp)
  target_link_libraries(updater-download-tests PRIVATE app_lib GTest::gtest_main OpenSSL::SSL OpenSSL::Crypto)
  gtest_discover_tests(updater-download-tests DISCOVERY_TIMEOUT 120)
endif()

# Not a test: prints throughput and peak memory for a 256 MiB body next to curl's.
add_executable(updater-download-bench ${CMAKE_CURRENT_LIST_DIR}/../bench/download_bench.cpp)
target_link_libraries(updater-download-bench PRIVATE app_lib bench_support)
