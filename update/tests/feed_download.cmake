# Tests of the release check and the package download against loopback servers.
set(_server_dir ${CMAKE_SOURCE_DIR}/firmware-updater/native/tests)
foreach(_t feed download)
  quvex_unit_test(update-${_t}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_t}_test.cpp ${_server_dir}/download_server.cpp
    LIBRARIES update OpenSSL::SSL OpenSSL::Crypto)
  target_include_directories(update-${_t}-tests PRIVATE ${_server_dir} ${CMAKE_CURRENT_LIST_DIR}
                             ${CMAKE_CURRENT_LIST_DIR}/../src)
endforeach()
