# Tests of download_firmware.
quvex_unit_test(updater-download
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_test.cpp ${CMAKE_CURRENT_LIST_DIR}/download_server.cpp
  LIBRARIES app_lib OpenSSL::SSL OpenSSL::Crypto)
