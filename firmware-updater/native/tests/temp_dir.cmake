# Where the firmware image is kept: the temporary-folder choice, and a download that lands there.
quvex_unit_test(updater-temp-dir
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/temp_dir_test.cpp ${CMAKE_CURRENT_LIST_DIR}/download_server.cpp
  LIBRARIES app_lib OpenSSL::SSL OpenSSL::Crypto)
