# The translation lookup, against a small embedded table of its own.
add_executable(localizer_tests ${OB_localizer_TEST_SOURCES})
target_link_libraries(localizer_tests PRIVATE GTest::gtest_main)
ob_embed_translation_table(localizer_tests ${CMAKE_CURRENT_LIST_DIR}/test_table.json)
add_test(NAME localizer_tests COMMAND localizer_tests)
