# The directory watcher alone, and the observation of viewing copies with the real watcher,
# engine, key database and Secret Service.
ob_ui_test(NAME ui_file_watcher_tests
  SOURCES ${OB_UI_TEST_DIR}/logic_test_main.cpp ${CMAKE_CURRENT_LIST_DIR}/test_file_watcher.cpp
  TIMEOUT 120)
ob_ui_test(NAME ui_temp_dir_listener_tests
  SOURCES ${OB_UI_TEST_DIR}/logic_test_main.cpp ${CMAKE_CURRENT_LIST_DIR}/test_temp_dir_listener.cpp
  KEYRING TIMEOUT 600)
# The same program with the fault library loaded, for the write-back whose encrypted file
# another program replaces at the very step the write-back replaces it, and for a system call
# that fails at a step after the exchange of the names.
if(TARGET ob_fault_shim)
  add_test(NAME ui_write_back_exchange
    COMMAND ${OB_UI_TEST_DIR}/run-ui-test.sh --keyring -- $<TARGET_FILE:ui_temp_dir_listener_tests>
            --gtest_filter=TempDirListenerTest.AFileMovedInWhileTheChangesAreWrittenStays:TempDirListenerTest.EveryStateAfterTheExchangeIsToldForWhatItIs)
  set_tests_properties(ui_write_back_exchange PROPERTIES TIMEOUT 120
    ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:ob_fault_shim>;OB_EXPECT_FAULT_SHIM=1;ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:verify_asan_link_order=0")
endif()
