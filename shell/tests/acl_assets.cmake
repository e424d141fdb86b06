# Pure logic of the shell: the permission test and the asset serving.
if(QUVEX_TESTS)
  add_executable(shell-logic-tests
    ${CMAKE_CURRENT_LIST_DIR}/acl_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/asset_server_test.cpp)
  target_include_directories(shell-logic-tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
  target_link_libraries(shell-logic-tests PRIVATE shell PkgConfig::BROTLI GTest::gtest_main)
  gtest_discover_tests(shell-logic-tests DISCOVERY_TIMEOUT 120)
endif()
