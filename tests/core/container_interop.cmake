# The container format against an independent Python implementation: the Python side checked on
# its own, then files written by the core read in Python and the other way round.
add_test(NAME qelvox_selfcheck
         COMMAND ${OB_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/qelvox_selfcheck.py)
set_tests_properties(qelvox_selfcheck PROPERTIES LABELS "python" TIMEOUT 120)

add_executable(ob_container_tool ${CMAKE_CURRENT_SOURCE_DIR}/ob_container_tool.c)
target_link_libraries(ob_container_tool PRIVATE obcore)

add_test(NAME container_interop
         COMMAND ${OB_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/container_interop_test.py -v)
set_tests_properties(container_interop PROPERTIES
                     LABELS "python"
                     TIMEOUT 900
                     ENVIRONMENT "OB_CONTAINER_TOOL=$<TARGET_FILE:ob_container_tool>")
