# The syslog sink as syslog receives it: core_syslog_tests runs inside
# scripts/with-syslog-capture.sh, which gives it a private /dev/log and records every line. It waits
# for lines on that socket under a deadline, so it is labelled "timing" (one more attempt in CI).
add_executable(core_syslog_tests ${CMAKE_CURRENT_SOURCE_DIR}/syslog/syslog_sink_tests.cpp
                                 ${CMAKE_CURRENT_SOURCE_DIR}/syslog/early_category.cpp)
target_link_libraries(core_syslog_tests PRIVATE obcore GTest::gtest)
add_test(NAME core_syslog_sink
         COMMAND ${OB_SCRIPTS_DIR}/with-syslog-capture.sh ${CMAKE_CURRENT_BINARY_DIR}/syslog-capture.log
                 $<TARGET_FILE:core_syslog_tests>)
set_tests_properties(core_syslog_sink PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS timing)
