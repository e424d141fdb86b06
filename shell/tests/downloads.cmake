# Pages offering downloads in real windows under Xvfb: nothing is saved (download_test.py).
quvex_desktop_test(shell-downloads
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/download_test.py $<TARGET_FILE:shell-test-host>
  TIMEOUT 300)
