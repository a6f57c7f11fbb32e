# The key database shared by the desktop's threads, over the real database file.
ob_ui_test(NAME ui_locked_config_tests
  SOURCES ${OB_UI_TEST_DIR}/logic_test_main.cpp ${CMAKE_CURRENT_LIST_DIR}/test_locked_config.cpp
  TIMEOUT 120)
