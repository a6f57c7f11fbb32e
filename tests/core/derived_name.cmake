# Derived key names and identifiers under a frozen clock (faketime).
add_executable(derived_name_probe ${CMAKE_CURRENT_SOURCE_DIR}/derived_name_probe.cpp)
target_link_libraries(derived_name_probe PRIVATE obcore)
add_test(NAME derived_names_frozen_clock
         COMMAND ${OB_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/check_derived_names.py
                 $<TARGET_FILE:derived_name_probe>)
set_tests_properties(derived_names_frozen_clock PROPERTIES LABELS "python" TIMEOUT 60)
