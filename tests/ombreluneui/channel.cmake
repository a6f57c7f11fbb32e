# The single-instance lock and the 'open file' channel: a helper process (lock holder, clients, a
# whole viewing start) and the tests that drive it, with a raw client speaking the bytes.
add_executable(channel_helper ${CMAKE_CURRENT_LIST_DIR}/channel_helper.cpp)
target_link_libraries(channel_helper PRIVATE obui)
ob_embed_translation_table(channel_helper ${OB_UI_MESSAGES})
