# The desktop translation table, the custom widgets, the key dialogs' chrome and the About
# dialog in real windows under Xvfb, once in English and once in German. Screenshots of the About
# dialog land in screenshots/ of the build folder.
ob_ui_test(NAME ui_widgets_tests
  SOURCES ${OB_UI_TEST_DIR}/gui_test_main.cpp ${CMAKE_CURRENT_LIST_DIR}/test_widgets.cpp
  GUI TIMEOUT 120)
set_tests_properties(ui_widgets_tests PROPERTIES ENVIRONMENT "OB_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots")
add_test(NAME ui_widgets_tests_de
  COMMAND ${OB_UI_TEST_DIR}/run-ui-test.sh --gui -- $<TARGET_FILE:ui_widgets_tests>)
set_tests_properties(ui_widgets_tests_de PROPERTIES TIMEOUT 120 ENVIRONMENT "LANGUAGE=de_DE.UTF-8;OB_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots")
