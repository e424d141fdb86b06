# flash_device against receivers at its bounds: an endless answer, a slow reader.
quvex_unit_test(updater-flash-limits
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flash_limits_test.cpp LIBRARIES app_lib test_support TIMEOUT 120)
