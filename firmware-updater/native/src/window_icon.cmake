# Writes the raw 256x256 RGBA window icon as `const shell::Image updater_window_icon`.
file(READ "${IN}" _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _bytes "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _arr "${_hex}")
file(WRITE "${OUT}" "// Generated from icons/window-icon-256.rgba; do not edit.\n#include <shell/shell.hpp>\nnamespace {\nconst unsigned char pixels[${_bytes}] = {${_arr}};\n}\nextern const shell::Image updater_window_icon;\nconst shell::Image updater_window_icon{256, 256, {pixels, sizeof pixels}};\n")
