# The UTF-8/UTF-16 conversions of the application library.
add_executable(utf_tests ${CMAKE_CURRENT_LIST_DIR}/test_utf.cpp)
target_link_libraries(utf_tests PRIVATE obcommon GTest::gtest_main)
add_test(NAME utf_tests COMMAND utf_tests)
set_tests_properties(utf_tests PROPERTIES TIMEOUT 60)

# CryptoEngine against the real core, key database and Secret Service.
add_executable(crypto_engine_tests ${CMAKE_CURRENT_LIST_DIR}/test_crypto_engine.cpp)
target_link_libraries(crypto_engine_tests PRIVATE obcommon GTest::gtest_main)
target_compile_definitions(crypto_engine_tests PRIVATE
  OB_PYTHON="${OB_PYTHON}" OB_QELVOX_SCRIPT="${PROJECT_SOURCE_DIR}/tests/core/qelvox.py")
add_test(NAME crypto_engine_tests COMMAND ${OB_SCRIPTS_DIR}/with-keyring.sh $<TARGET_FILE:crypto_engine_tests>)
set_tests_properties(crypto_engine_tests PROPERTIES TIMEOUT 600)
