# Tests of download_firmware.
quvex_unit_test(updater-download
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_test.cpp LIBRARIES app_lib test_support)
