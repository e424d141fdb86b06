# Pure logic of the shell: the permission test and the asset serving.
quvex_unit_test(shell-logic
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/acl_test.cpp ${CMAKE_CURRENT_LIST_DIR}/asset_server_test.cpp
  LIBRARIES shell PkgConfig::BROTLI)
target_include_directories(shell-logic-tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
