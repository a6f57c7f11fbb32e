# The independent Python implementation of the container format, checked on its own.
add_test(NAME qelvox_selfcheck
         COMMAND ${OB_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/qelvox_selfcheck.py)
set_tests_properties(qelvox_selfcheck PROPERTIES LABELS "python" TIMEOUT 120)
