# Tests of the key database, its page cipher and enciphering VFS, and the keyring secret.
# Programs that reach the keyring run inside their own Secret Service session.
set(OB_KEYDB_TEST_SUPPORT ${CMAKE_CURRENT_SOURCE_DIR}/keydb_test_main.cpp
                          ${CMAKE_CURRENT_SOURCE_DIR}/keydb_test_support.cpp)

function(ob_keydb_test_program name)
  add_executable(${name} ${ARGN} ${OB_KEYDB_TEST_SUPPORT})
  target_link_libraries(${name} PRIVATE obcommon GTest::gtest)
  target_compile_definitions(${name} PRIVATE OB_PYTHON="${OB_PYTHON}"
                                             OB_KEYDB_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

ob_keydb_test_program(page_cipher_tests ${CMAKE_CURRENT_SOURCE_DIR}/test_page_cipher.cpp
                                        ${CMAKE_CURRENT_SOURCE_DIR}/test_cipher_vfs.cpp)
add_test(NAME page_cipher_tests COMMAND page_cipher_tests)
set_tests_properties(page_cipher_tests PROPERTIES TIMEOUT 300)

ob_keydb_test_program(key_database_tests ${CMAKE_CURRENT_SOURCE_DIR}/test_key_database.cpp
                                         ${CMAKE_CURRENT_SOURCE_DIR}/keydb_release_watch.cpp
                                         ${CMAKE_CURRENT_SOURCE_DIR}/test_keydb_disk.cpp)
add_test(NAME key_database_tests COMMAND ${OB_SCRIPTS_DIR}/with-keyring.sh $<TARGET_FILE:key_database_tests>)

ob_keydb_test_program(user_secret_tests ${CMAKE_CURRENT_SOURCE_DIR}/test_user_secret.cpp)
add_test(NAME user_secret_tests COMMAND ${OB_SCRIPTS_DIR}/with-keyring.sh $<TARGET_FILE:user_secret_tests>)

set_tests_properties(key_database_tests user_secret_tests PROPERTIES TIMEOUT 300)
