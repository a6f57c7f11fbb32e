# The program's handling of termination signals, in a helper process that the test signals: a
# signal while the program runs reaches the event loop; once the end has begun, a signal ends the
# process at once.
add_executable(signals_helper ${CMAKE_CURRENT_LIST_DIR}/signals_helper.cpp)
target_link_libraries(signals_helper PRIVATE obui)
ob_embed_translation_table(signals_helper ${OB_UI_MESSAGES})

ob_ui_test(NAME termination_signals_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/termination_signals_test.cpp ${OB_UI_TEST_DIR}/logic_test_main.cpp
  TIMEOUT 120)
target_compile_definitions(termination_signals_test PRIVATE OB_SIGNALS_HELPER="$<TARGET_FILE:signals_helper>")
add_dependencies(termination_signals_test signals_helper)
