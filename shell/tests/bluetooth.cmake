# Web Bluetooth of the shell: the rules alone, and the web view against a fake BlueZ.
if(QUVEX_TESTS)
  add_executable(bluetooth-rules-tests ${CMAKE_CURRENT_LIST_DIR}/bluetooth_rules_test.cpp)
  target_include_directories(bluetooth-rules-tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
  target_link_libraries(bluetooth-rules-tests PRIVATE shell GTest::gtest_main)
  gtest_discover_tests(bluetooth-rules-tests DISCOVERY_TIMEOUT 120)

  add_executable(bluetooth-test-host ${CMAKE_CURRENT_LIST_DIR}/bluetooth_host.cpp)
  target_include_directories(bluetooth-test-host PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
  target_link_libraries(bluetooth-test-host PRIVATE shell)
  # Starts its own Xvfb, private system bus and fake BlueZ.
  add_test(NAME bluetooth.webview_against_fake_bluez
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/bluetooth_webview_test.py
                   $<TARGET_FILE:bluetooth-test-host> ${CMAKE_CURRENT_LIST_DIR}/bluetooth_page)
  set_tests_properties(bluetooth.webview_against_fake_bluez PROPERTIES TIMEOUT 240
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/bluetooth_lsan.supp:print_suppressions=0")
endif()
