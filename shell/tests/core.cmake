# The shell's core: unit tests, and a test program whose own pages drive the real
# windows, bridge and events under Xvfb (shell_window_test.py).
quvex_unit_test(shell-core SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_test.cpp LIBRARIES shell)
target_include_directories(shell-core-tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)

shell_embed_assets(shell_test_pages shell_test_pages ${CMAKE_CURRENT_LIST_DIR}/pages)
add_executable(shell-test-host ${CMAKE_CURRENT_LIST_DIR}/host/test_host.cpp)
target_include_directories(shell-test-host PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(shell-test-host PRIVATE shell shell_test_pages PkgConfig::BROTLI)

quvex_desktop_test(shell-windows
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/shell_window_test.py $<TARGET_FILE:shell-test-host>
  TIMEOUT 600 ENVIRONMENT "SHELL_TEST_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts/shell")
