# The desktop utilities, once in English and once in German.
ob_ui_test(NAME ui_wxhelper_tests
  SOURCES ${OB_UI_TEST_DIR}/logic_test_main.cpp ${CMAKE_CURRENT_LIST_DIR}/test_wxhelper.cpp
  TIMEOUT 60)
set_tests_properties(ui_wxhelper_tests PROPERTIES ENVIRONMENT "LANGUAGE=en_US.UTF-8;OB_EXPECT_LANGUAGE=en")
add_test(NAME ui_wxhelper_tests_de
  COMMAND ${OB_UI_TEST_DIR}/run-ui-test.sh -- $<TARGET_FILE:ui_wxhelper_tests>)
set_tests_properties(ui_wxhelper_tests_de PROPERTIES TIMEOUT 60
  ENVIRONMENT "LANGUAGE=de_DE.UTF-8;OB_EXPECT_LANGUAGE=de")
