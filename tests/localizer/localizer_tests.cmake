# The translation lookup, against small embedded tables of its own: a working table, an empty
# one and a malformed one (each program embeds exactly one table).
add_executable(localizer_tests ${CMAKE_CURRENT_LIST_DIR}/test_localizer.cpp)
target_link_libraries(localizer_tests PRIVATE GTest::gtest_main)
ob_embed_translation_table(localizer_tests ${CMAKE_CURRENT_LIST_DIR}/tables/test_table.json)
add_test(NAME localizer_tests COMMAND localizer_tests)
set_tests_properties(localizer_tests PROPERTIES TIMEOUT 60)

foreach(table empty broken)
  add_executable(localizer_${table}_table_tests ${CMAKE_CURRENT_LIST_DIR}/unusable_table.cpp)
  target_link_libraries(localizer_${table}_table_tests PRIVATE GTest::gtest_main)
  ob_embed_translation_table(localizer_${table}_table_tests ${CMAKE_CURRENT_LIST_DIR}/tables/${table}_table.json)
  add_test(NAME localizer_${table}_table_tests COMMAND localizer_${table}_table_tests)
  set_tests_properties(localizer_${table}_table_tests PROPERTIES TIMEOUT 60)
endforeach()
target_compile_definitions(localizer_broken_table_tests PRIVATE OB_TABLE_IS_MALFORMED=1)
