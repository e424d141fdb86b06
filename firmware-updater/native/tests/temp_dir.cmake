# Where the firmware image is kept: the temporary-folder choice, and a download that lands there.
quvex_unit_test(updater-temp-dir
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/temp_dir_test.cpp LIBRARIES app_lib test_support)
