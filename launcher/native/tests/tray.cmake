# The tray menu and its pictures: decoding, and the real launcher's tray icon and menu.
quvex_unit_test(launcher-tray-decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_decode_test.cpp
  LIBRARIES launcher_icons shell PkgConfig::LIBPNG PkgConfig::ZLIB)

# The real launcher with its tray; and two builds of it with a damaged picture compiled
# in (update.png, tray.png), whose definitions take the place of launcher_icons' own.
set(_damaged ${CMAKE_CURRENT_LIST_DIR}/tray/damaged.png)
foreach(_which update tray)
  set(_pictures "")
  foreach(_name launch update quit tray)
    if(_name STREQUAL _which)
      list(APPEND _pictures ${_damaged})
    else()
      list(APPEND _pictures ${LAUNCHER_ICONS_DIR}/${_name}.png)
    endif()
  endforeach()
  set(_cpp "${CMAKE_CURRENT_BINARY_DIR}/launcher_icons_damaged_${_which}.cpp")
  launcher_icon_sources("${_cpp}" ${_pictures})
  add_executable(launcher-damaged-${_which}-icon src/main.cpp "${_cpp}")
  target_link_libraries(launcher-damaged-${_which}-icon PRIVATE launcher_lib)
endforeach()

add_executable(launcher-tray-exit-host ${CMAKE_CURRENT_LIST_DIR}/tray_exit_host.cpp)
target_link_libraries(launcher-tray-exit-host PRIVATE launcher_icons shell)

# Preloaded into the launcher: the indicator's own bus connection comes late.
add_library(launcher-tray-late-connection MODULE ${CMAKE_CURRENT_LIST_DIR}/tray/late_connection.cpp)
target_link_libraries(launcher-tray-late-connection PRIVATE PkgConfig::GIO ${CMAKE_DL_LIBS})

quvex_desktop_test(launcher-tray
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/tray_program_test.py
          --launcher $<TARGET_FILE:quvex-launcher>
          --damaged-update $<TARGET_FILE:launcher-damaged-update-icon>
          --damaged-tray $<TARGET_FILE:launcher-damaged-tray-icon>
          --exit-host $<TARGET_FILE:launcher-tray-exit-host>
          --late-connection $<TARGET_FILE:launcher-tray-late-connection>
          --icons ${LAUNCHER_ICONS_DIR}
  TIMEOUT 900)

# Right and left clicks on real hosts (xfce4-panel, lxqt-panel); each host that is not
# installed is skipped.
quvex_desktop_test(launcher-tray-real-hosts
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/tray_real_hosts_test.py --launcher $<TARGET_FILE:quvex-launcher>
  TIMEOUT 300)

# Many starts against the fake watcher, each of which must register its item. A race
# of timing, not of memory: the plain build runs it, the sanitizer pass does not. The
# starts end after four minutes on a slow machine, with at least 100 made.
quvex_desktop_test(launcher-tray-starts
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/tray_starts_test.py
          --launcher $<TARGET_FILE:quvex-launcher> --starts 300 --at-least 100 --parallel 4 --limit 240
  TIMEOUT 420 PROPERTIES LABELS no-asan)
