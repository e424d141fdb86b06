# Pages offering downloads in real windows under Xvfb: nothing is saved (download_test.py).
if(QUVEX_TESTS)
  add_test(NAME shell-downloads
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/download_test.py $<TARGET_FILE:shell-test-host>)
  set_tests_properties(shell-downloads PROPERTIES TIMEOUT 300
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp:print_suppressions=0")
endif()
