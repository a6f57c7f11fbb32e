# The Controller in a real event loop with the real windows, key database, Secret Service and
# engine, recording stand-ins for message boxes, the process exit, notifications, the default
# application, the file dialog, the lock and the channel; and the real program end to end.
ob_ui_test(NAME ui_controller_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_test_main.cpp ${CMAKE_CURRENT_LIST_DIR}/test_controller.cpp
  GUI KEYRING TIMEOUT 300)
