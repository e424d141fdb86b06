# The launcher end to end (run.sh, launcher_e2e_test.py) and its benchmarks (bench/).
add_executable(launcher-e2e-idle ${CMAKE_CURRENT_LIST_DIR}/idle.cpp)

# In both builds: under the sanitizers the updater program and the launcher run their
# whole update road too, at about twice the time.
quvex_desktop_test(launcher-e2e
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run.sh
          --launcher $<TARGET_FILE:quvex-launcher> --pack $<TARGET_FILE:quvex-pack>
          --install $<TARGET_FILE:quvex-install> --idle $<TARGET_FILE:launcher-e2e-idle>
  TIMEOUT 600 ENVIRONMENT "ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts")

# A bare WebKitGTK window loading a page: the anchor of the launcher's start-up figure.
add_executable(launcher-bench-bare-webview ${CMAKE_CURRENT_LIST_DIR}/bench/bare_webview.cpp)
target_link_libraries(launcher-bench-bare-webview PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT)
