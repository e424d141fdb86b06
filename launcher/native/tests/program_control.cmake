# Stopping and starting the configured program: unit tests against copies of a
# harmless probe program, and the real launcher doing it at start-up.
add_executable(launcher-program-probe ${CMAKE_CURRENT_LIST_DIR}/program_control_probe.cpp)

quvex_unit_test(launcher-program-control SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_control_test.cpp
  LIBRARIES launcher_lib TIMEOUT 120)
target_compile_definitions(launcher-program-control-tests PRIVATE
  PROBE_PATH="$<TARGET_FILE:launcher-program-probe>"
  TEST_BINARY_DIR="$<TARGET_FILE_DIR:launcher-program-control-tests>")
add_dependencies(launcher-program-control-tests launcher-program-probe)

# The real launcher under Xvfb: old copies stopped, one started, start-up goes on.
quvex_desktop_test(launcher-program-control
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/program_control_test.py
          --launcher $<TARGET_FILE:quvex-launcher> --probe $<TARGET_FILE:launcher-program-probe>
  TIMEOUT 300)
