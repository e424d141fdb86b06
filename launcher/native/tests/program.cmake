# The real launcher under Xvfb with openbox, and two small programs on its own
# start-up: one with test hooks (show window "main", test pages in place of the status
# page), one whose configuration build fails (tests/program/).
set(_prog_dir ${CMAKE_CURRENT_LIST_DIR}/program)
shell_embed_assets(launcher_test_pages launcher_test_pages ${_prog_dir}/pages)

add_executable(launcher-test-host ${_prog_dir}/launcher_host.cpp)
target_link_libraries(launcher-test-host PRIVATE launcher_lib launcher_test_pages)
add_executable(launcher-failing-context ${_prog_dir}/failing_context.cpp)
target_link_libraries(launcher-failing-context PRIVATE launcher_lib)

quvex_desktop_test(launcher-program
  COMMAND /usr/bin/python3 ${_prog_dir}/launcher_program_test.py
          --launcher $<TARGET_FILE:quvex-launcher>
          --host $<TARGET_FILE:launcher-test-host>
          --failing $<TARGET_FILE:launcher-failing-context>
  TIMEOUT 600)
