# Web Bluetooth of the shell: the rules alone, and the web view against a fake BlueZ.
quvex_unit_test(shell-bluetooth-rules SOURCES ${CMAKE_CURRENT_LIST_DIR}/bluetooth_rules_test.cpp LIBRARIES shell)
target_include_directories(shell-bluetooth-rules-tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)

add_executable(bluetooth-test-host ${CMAKE_CURRENT_LIST_DIR}/bluetooth_host.cpp)
target_include_directories(bluetooth-test-host PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(bluetooth-test-host PRIVATE shell)
# Starts its own Xvfb, private system bus and fake BlueZ.
quvex_desktop_test(shell-bluetooth-webview
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/bluetooth_webview_test.py
          $<TARGET_FILE:bluetooth-test-host> ${CMAKE_CURRENT_LIST_DIR}/bluetooth_page
  TIMEOUT 240 LEAK_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/bluetooth_lsan.supp)
