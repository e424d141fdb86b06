# The updater's command dispatch: argument reading and name matching.
quvex_unit_test(updater-dispatch SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatch_test.cpp LIBRARIES app_lib test_support)
