# Tests of the release check and the package download against loopback servers.
foreach(_t feed download)
  quvex_unit_test(update-${_t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_t}_test.cpp LIBRARIES update test_support)
  target_include_directories(update-${_t}-tests PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../src)
endforeach()
