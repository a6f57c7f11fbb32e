# The directory watcher alone, and the observation of viewing copies with the real watcher,
# engine, key database and Secret Service.
ob_ui_test(NAME ui_file_watcher_tests
  SOURCES ${OB_UI_TEST_DIR}/logic_test_main.cpp ${CMAKE_CURRENT_LIST_DIR}/test_file_watcher.cpp
  TIMEOUT 120)
ob_ui_test(NAME ui_temp_dir_listener_tests
  SOURCES ${OB_UI_TEST_DIR}/logic_test_main.cpp ${CMAKE_CURRENT_LIST_DIR}/test_temp_dir_listener.cpp
  KEYRING TIMEOUT 300)
