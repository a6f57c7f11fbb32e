# The single-instance lock and the 'open file' channel: a helper process (lock holder, clients, a
# whole viewing start) and the tests that drive it, with a raw client speaking the bytes.
add_executable(channel_helper ${CMAKE_CURRENT_LIST_DIR}/channel_helper.cpp)
target_link_libraries(channel_helper PRIVATE obui)
ob_embed_translation_table(channel_helper ${OB_UI_MESSAGES})

ob_ui_test(NAME channel_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/channel_test.cpp ${OB_UI_TEST_DIR}/gui_test_main.cpp
  GUI TIMEOUT 180)
target_compile_definitions(channel_test PRIVATE
  OB_CHANNEL_HELPER="$<TARGET_FILE:channel_helper>"
  OB_RAW_CLIENT="${CMAKE_CURRENT_LIST_DIR}/channel_raw_client.py")
add_dependencies(channel_test channel_helper)

ob_ui_test(NAME instance_lock_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/instance_lock_test.cpp ${OB_UI_TEST_DIR}/logic_test_main.cpp
  TIMEOUT 120)
target_compile_definitions(instance_lock_test PRIVATE OB_CHANNEL_HELPER="$<TARGET_FILE:channel_helper>")
add_dependencies(instance_lock_test channel_helper)
