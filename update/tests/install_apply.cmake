# Tests of the installation side: manifest, packages, installation, start-up API,
# the apply and the updater program on real temporary installations.

# A stand-in application that records how it was started.
add_executable(update-test-app ${CMAKE_CURRENT_LIST_DIR}/test_app.cpp)
target_link_libraries(update-test-app PRIVATE update)
# Packed into many test packages: small is quick.
target_link_options(update-test-app PRIVATE -Wl,--strip-all)
# The updater program with a switch that kills it at a chosen step (tests only).
add_executable(quvex-update-testing ${CMAKE_CURRENT_LIST_DIR}/../tools/quvex-update.cpp)
target_include_directories(quvex-update-testing PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
target_compile_definitions(quvex-update-testing PRIVATE QUVEX_UPDATE_TEST_HOOKS)
target_link_libraries(quvex-update-testing PRIVATE update shell_base)

quvex_unit_test(update-install
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/package_test.cpp ${CMAKE_CURRENT_LIST_DIR}/installation_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/updater_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/update_road_test.cpp
  LIBRARIES update TIMEOUT 300)
target_include_directories(update-install-tests PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../src)
add_dependencies(update-install-tests update-test-app quvex-update-testing quvex-pack quvex-install quvex-update)
target_compile_definitions(update-install-tests PRIVATE
  TEST_APP="$<TARGET_FILE:update-test-app>"
  UPDATER_TESTING="$<TARGET_FILE:quvex-update-testing>"
  QUVEX_PACK="$<TARGET_FILE:quvex-pack>"
  QUVEX_INSTALL="$<TARGET_FILE:quvex-install>"
  QUVEX_UPDATE="$<TARGET_FILE:quvex-update>")
