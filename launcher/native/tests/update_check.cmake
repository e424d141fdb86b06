# Update checks: every road of one check with recorders in place of the window, page
# and framework; and the launcher's start-up handling and checks on real temporary
# installations against a loopback feed (update_check_test.py with
# launcher-update-host, installed like the launcher).
quvex_unit_test(launcher-check SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_check_test.cpp LIBRARIES launcher_lib)

add_executable(launcher-update-host ${CMAKE_CURRENT_LIST_DIR}/update_check_host.cpp)
target_link_libraries(launcher-update-host PRIVATE launcher_lib)

quvex_desktop_test(launcher-check
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/update_check_test.py
          --host $<TARGET_FILE:launcher-update-host> --probe $<TARGET_FILE:launcher-program-probe>
          --pack $<TARGET_FILE:quvex-pack> --install $<TARGET_FILE:quvex-install>
  TIMEOUT 600)
