# The UTF-8/UTF-16 conversions of the application library.
add_executable(utf_tests ${CMAKE_CURRENT_LIST_DIR}/test_utf.cpp)
target_link_libraries(utf_tests PRIVATE obcommon GTest::gtest_main)
add_test(NAME utf_tests COMMAND utf_tests)
