# The launcher's configuration record and its permission set.
quvex_unit_test(launcher-context SOURCES ${CMAKE_CURRENT_LIST_DIR}/context_test.cpp LIBRARIES launcher_context)
