# Tests and benchmark of the firmware upload (flash_device and its request).
if(QUVEX_TESTS)
  add_executable(updater-flash-tests
    ${CMAKE_CURRENT_LIST_DIR}/test_upload.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_flash.cpp)
  target_link_libraries(updater-flash-tests PRIVATE app_lib GTest::gtest_main)
  gtest_discover_tests(updater-flash-tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120)
endif()

# Throughput of flash_device next to curl against the same loopback receiver; not a test.
add_executable(updater-flash-bench ${CMAKE_CURRENT_LIST_DIR}/../bench/flash_bench.cpp)
target_link_libraries(updater-flash-bench PRIVATE app_lib bench_support)
