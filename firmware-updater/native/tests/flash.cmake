# Tests of the firmware upload (flash_device and its request).
quvex_unit_test(updater-flash
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upload_test.cpp ${CMAKE_CURRENT_LIST_DIR}/flash_test.cpp
  LIBRARIES app_lib test_support TIMEOUT 120)
