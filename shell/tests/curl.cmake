# The HTTP clients' libcurl set-up and head reading, against a loopback server.
quvex_unit_test(shell-curl SOURCES ${CMAKE_CURRENT_LIST_DIR}/curl_test.cpp LIBRARIES shell_curl test_support)
