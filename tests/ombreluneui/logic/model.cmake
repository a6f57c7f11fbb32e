# The notification mechanism and the Model's queued subjects (no key database needed).
ob_ui_test(NAME ui_notification_tests
  SOURCES ${OB_UI_TEST_DIR}/logic_test_main.cpp ${CMAKE_CURRENT_LIST_DIR}/test_notifications.cpp
  TIMEOUT 60)

# The Model against the real engine, key database and Secret Service: the command line, output
# names, free names and the private folders of viewing copies. Derives one key (256 MiB Argon2).
ob_ui_test(NAME ui_model_tests KEYRING
  SOURCES ${OB_UI_TEST_DIR}/logic_test_main.cpp ${CMAKE_CURRENT_LIST_DIR}/test_model.cpp
  TIMEOUT 600)

