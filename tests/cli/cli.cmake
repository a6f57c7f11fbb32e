# Tests of the command-line program. The message table is checked as a file; the black-box tests
# run the built program as a process inside a private keyring session.
add_test(NAME cli_message_table COMMAND ${OB_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_message_table.py)
