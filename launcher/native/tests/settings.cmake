# The settings reader: a table of files, the JSON test suite as skipped values, the
# debug text and the file read.
quvex_unit_test(launcher-settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp LIBRARIES launcher_lib)
quvex_use_testdata(launcher-settings-tests)
