# What shell_base gives every program, without GTK.
quvex_unit_test(shell-base SOURCES ${CMAKE_CURRENT_LIST_DIR}/base_test.cpp LIBRARIES shell_base)
