# Update-status events: the payload and relay, the embedded page, and the real window
# "main" receiving events while hidden (status_window_test.py with launcher-status-host).
quvex_unit_test(launcher-status
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_test.cpp ${CMAKE_CURRENT_LIST_DIR}/status_assets_test.cpp
  LIBRARIES launcher_lib launcher_assets)
target_compile_definitions(launcher-status-tests PRIVATE PAGE_DIR="${CMAKE_SOURCE_DIR}/launcher/src")

# The launcher's context and page with a test-only driver instead of the tray and
# the update check: nothing of it ships.
add_executable(launcher-status-host ${CMAKE_CURRENT_LIST_DIR}/status_host.cpp)
target_link_libraries(launcher-status-host PRIVATE launcher_lib)

quvex_desktop_test(launcher-status-window
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/status_window_test.py $<TARGET_FILE:launcher-status-host>
  TIMEOUT 300)
