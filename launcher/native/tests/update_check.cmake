# Update checks: every road of one check with recorders in place of the window, page
# and framework; and the launcher's start-up handling and checks on real temporary
# installations against a loopback feed (update_check_test.py with
# launcher-update-host, installed like the launcher).
if(QUVEX_TESTS AND TARGET launcher_lib AND TARGET update)
  add_executable(launcher-update-check-tests ${CMAKE_CURRENT_LIST_DIR}/update_check_test.cpp)
  target_link_libraries(launcher-update-check-tests PRIVATE launcher_lib GTest::gtest_main)
  gtest_discover_tests(launcher-update-check-tests DISCOVERY_TIMEOUT 120)

  add_executable(launcher-update-host ${CMAKE_CURRENT_LIST_DIR}/update_check_host.cpp)
  target_include_directories(launcher-update-host PRIVATE ${CMAKE_SOURCE_DIR}/shell/src ${CMAKE_SOURCE_DIR}/update/src)
  target_link_libraries(launcher-update-host PRIVATE launcher_lib)
endif()

if(QUVEX_TESTS AND TARGET launcher-update-host AND TARGET launcher-program-probe AND TARGET quvex-pack)
  add_test(NAME launcher-update-check
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/update_check_test.py
            --host $<TARGET_FILE:launcher-update-host> --probe $<TARGET_FILE:launcher-program-probe>
            --pack $<TARGET_FILE:quvex-pack> --install $<TARGET_FILE:quvex-install>)
  set_tests_properties(launcher-update-check PROPERTIES TIMEOUT 600
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/shell/tests/lsan.supp:print_suppressions=0")
endif()
