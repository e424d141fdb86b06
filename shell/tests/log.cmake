# Tests of the log facility and the logging plugin's set-up.
quvex_unit_test(shell-log SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp LIBRARIES shell)
target_include_directories(shell-log-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
