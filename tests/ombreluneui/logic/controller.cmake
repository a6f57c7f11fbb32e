# The Controller in a real event loop with the real windows, key database, Secret Service and
# engine, recording stand-ins for message boxes, the process exit, notifications, the default
# application, the file dialog, the lock and the channel; and the real program end to end. The
# end-to-end run holds the real program to deadlines (its start lines must reach a syslog socket
# within seconds), so it is labelled "timing" (one more attempt in CI).
ob_ui_test(NAME ui_controller_tests
  SOURCES ${OB_UI_TEST_DIR}/gui_test_main.cpp ${CMAKE_CURRENT_LIST_DIR}/test_controller.cpp
  GUI KEYRING TIMEOUT 900)
if(TARGET ombreluneui AND TARGET ombrelune)
  add_test(NAME ui_program_e2e
    COMMAND ${OB_UI_TEST_DIR}/run-ui-test.sh --gui --keyring --
            /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/program_e2e.py
            $<TARGET_FILE:ombreluneui> $<TARGET_FILE:ombrelune>)
  set_tests_properties(ui_program_e2e PROPERTIES TIMEOUT 1800 LABELS "no-sanitize;timing")
endif()
# The same program with the fault library loaded, for outputs of the main window's work whose
# folder cannot be synced or which cannot be given their access.
if(TARGET ob_fault_shim)
  add_test(NAME ui_job_write_faults
    COMMAND ${OB_UI_TEST_DIR}/run-ui-test.sh --gui --keyring -- $<TARGET_FILE:ui_controller_tests>
            --gtest_filter=ControllerTest.AnOutputThatTookItsNameButLacksSomethingIsToldAsWritten)
  set_tests_properties(ui_job_write_faults PROPERTIES TIMEOUT 120
    ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:ob_fault_shim>;OB_EXPECT_FAULT_SHIM=1;ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:verify_asan_link_order=0")
endif()
