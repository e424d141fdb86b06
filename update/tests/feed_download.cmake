# Tests of the release check and the package download against loopback servers.
if(QUVEX_TESTS AND NOT QUVEX_FUZZ)
  find_package(OpenSSL REQUIRED)
  set(_server_dir ${CMAKE_SOURCE_DIR}/firmware-updater/native/tests)
  foreach(_t feed download)
    add_executable(update-${_t}-tests ${CMAKE_CURRENT_LIST_DIR}/${_t}_test.cpp ${_server_dir}/download_server.cpp)
    target_include_directories(update-${_t}-tests PRIVATE ${_server_dir} ${CMAKE_CURRENT_LIST_DIR}
                               ${CMAKE_CURRENT_LIST_DIR}/../src)
    target_link_libraries(update-${_t}-tests PRIVATE update GTest::gtest_main OpenSSL::SSL OpenSSL::Crypto)
    gtest_discover_tests(update-${_t}-tests DISCOVERY_TIMEOUT 120 TEST_PREFIX "update.")
  endforeach()
endif()
