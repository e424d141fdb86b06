# The four images compiled into the launcher (drawn by make_menu_icons.py), as the
# library launcher_icons that launcher_lib links.
#
# launcher_icon_sources(<out.cpp> <launch> <update> <quit> <tray>) generates the file;
# test builds use it to compile in other images: listed as a source of an executable,
# its definitions take the place of launcher_icons' own.
set(LAUNCHER_ICONS_DIR ${CMAKE_CURRENT_LIST_DIR})
function(launcher_icon_sources out launch update quit tray)
  quvex_embed_bytes("${out}" ${LAUNCHER_ICONS_DIR}/menu_icons.cpp.in
                    LAUNCH=${launch} UPDATE=${update} QUIT=${quit} TRAY=${tray})
endfunction()

set(_icons_cpp "${CMAKE_CURRENT_BINARY_DIR}/launcher_icons.cpp")
launcher_icon_sources("${_icons_cpp}" ${LAUNCHER_ICONS_DIR}/launch.png ${LAUNCHER_ICONS_DIR}/update.png
                      ${LAUNCHER_ICONS_DIR}/quit.png ${LAUNCHER_ICONS_DIR}/tray.png)
add_library(launcher_icons STATIC "${_icons_cpp}")
target_include_directories(launcher_icons PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src/lib)
target_link_libraries(launcher_lib PUBLIC launcher_icons)
