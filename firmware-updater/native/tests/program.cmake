# The real updater program under Xvfb, and two small programs on its own start-up:
# one whose configuration build fails, one that shows test pages in place of the
# wizard so that a page can drive the real commands (tests/program/).
if(TARGET quvex-firmware-updater)
  set(_prog_dir ${CMAKE_CURRENT_LIST_DIR}/program)

  add_executable(updater-failing-context ${_prog_dir}/failing_context.cpp)
  target_link_libraries(updater-failing-context PRIVATE app_lib)

  # The test pages, plus one that carries the wizard's own content-security policy,
  # taken from the built page document.
  set(_pages ${CMAKE_CURRENT_BINARY_DIR}/program-test-pages)
  file(GLOB _page_files CONFIGURE_DEPENDS ${_prog_dir}/pages/*)
  foreach(f ${_page_files})
    get_filename_component(_name ${f} NAME)
    if(NOT _name MATCHES "\\.in$")
      configure_file(${f} ${_pages}/${_name} COPYONLY)
    endif()
  endforeach()
  set(_document "${UPDATER_WEB_DIST}/index.html")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_document}")
  file(READ "${_document}" _html)
  set(UPDATER_PAGE_POLICY "")
  if(_html MATCHES "http-equiv=\"Content-Security-Policy\" content=\"([^\"]*)\"")
    set(UPDATER_PAGE_POLICY "${CMAKE_MATCH_1}")
  else()
    message(WARNING "No content-security policy found in ${_document}; the policy test will fail.")
  endif()
  configure_file(${_prog_dir}/pages/policy.html.in ${_pages}/policy.html @ONLY)
  shell_embed_assets(updater_test_pages updater_test_pages ${_pages})

  add_executable(updater-page-host ${_prog_dir}/page_host.cpp)
  target_link_libraries(updater-page-host PRIVATE app_lib updater_test_pages)

  # Starts its own Xvfb, openbox, private system bus with the fake BlueZ, and loopback
  # servers; runs in a private network namespace when it can make one.
  quvex_desktop_test(updater-program
    COMMAND /usr/bin/python3 ${_prog_dir}/updater_program_test.py
            --updater $<TARGET_FILE:quvex-firmware-updater>
            --failing $<TARGET_FILE:updater-failing-context>
            --host $<TARGET_FILE:updater-page-host>
    TIMEOUT 900 PROPERTIES RESOURCE_LOCK loopback-fixed-ports
    ENVIRONMENT "UPDATER_TEST_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts/updater")
endif()
