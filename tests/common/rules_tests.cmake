# Paths, the display-name rule, the pass-phrase rule and decrypted-file names.
add_executable(rules_tests ${CMAKE_CURRENT_LIST_DIR}/test_rules.cpp ${CMAKE_CURRENT_LIST_DIR}/test_paths.cpp)
target_link_libraries(rules_tests PRIVATE obcommon GTest::gtest_main)
add_test(NAME rules_tests COMMAND rules_tests)
set_tests_properties(rules_tests PROPERTIES TIMEOUT 60)
