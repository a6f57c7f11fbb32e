# The main window: in-process tests under Xvfb in English, in German, under a dark theme, and once
# from a folder without the program's images. The English and German runs write screenshots of
# the four modes into screenshots/ of the build folder.
ob_ui_test(NAME cryptview_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cryptview.cpp ${OB_UI_TEST_DIR}/gui_test_main.cpp GUI TIMEOUT 180)
set(OB_CRYPTVIEW_SHOTS ${CMAKE_BINARY_DIR}/screenshots)
set_tests_properties(cryptview_test PROPERTIES ENVIRONMENT "OB_SCREENSHOT_DIR=${OB_CRYPTVIEW_SHOTS}")

add_test(NAME cryptview_test_de
  COMMAND ${OB_UI_TEST_DIR}/run-ui-test.sh --gui -- $<TARGET_FILE:cryptview_test>)
set_tests_properties(cryptview_test_de PROPERTIES TIMEOUT 180
  ENVIRONMENT "LANGUAGE=de_DE.UTF-8;OB_SCREENSHOT_DIR=${OB_CRYPTVIEW_SHOTS}")

add_test(NAME cryptview_test_dark
  COMMAND ${OB_UI_TEST_DIR}/run-ui-test.sh --gui -- $<TARGET_FILE:cryptview_test>
    --gtest_filter=*Cog*:*Mode*:*MissingImages*)
set_tests_properties(cryptview_test_dark PROPERTIES TIMEOUT 120
  ENVIRONMENT "GTK_THEME=Adwaita:dark;OB_EXPECT_DARK=1")

# On a screen that a scale factor of 2 makes 640 by 512, with an 18-point font (GTK's settings
# file in the test's own configuration folder).
add_test(NAME cryptview_test_large
  COMMAND ${OB_UI_TEST_DIR}/run-ui-test.sh --gui -- /bin/sh -c
    "mkdir -p \"$XDG_CONFIG_HOME/gtk-3.0\" && printf '[Settings]\\ngtk-font-name=DejaVu Sans 18\\n' > \"$XDG_CONFIG_HOME/gtk-3.0/settings.ini\" && exec \"$0\" \"$@\""
    $<TARGET_FILE:cryptview_test> --gtest_filter=*FitsTheScreen*)
set_tests_properties(cryptview_test_large PROPERTIES TIMEOUT 120
  ENVIRONMENT "GDK_SCALE=2;LANGUAGE=en_US.UTF-8;OB_SCREENSHOT_DIR=${OB_CRYPTVIEW_SHOTS}/large")
add_test(NAME cryptview_test_large_de
  COMMAND ${OB_UI_TEST_DIR}/run-ui-test.sh --gui -- /bin/sh -c
    "mkdir -p \"$XDG_CONFIG_HOME/gtk-3.0\" && printf '[Settings]\\ngtk-font-name=DejaVu Sans 18\\n' > \"$XDG_CONFIG_HOME/gtk-3.0/settings.ini\" && exec \"$0\" \"$@\""
    $<TARGET_FILE:cryptview_test> --gtest_filter=*FitsTheScreen*)
set_tests_properties(cryptview_test_large_de PROPERTIES TIMEOUT 120
  ENVIRONMENT "GDK_SCALE=2;LANGUAGE=de_DE.UTF-8;OB_SCREENSHOT_DIR=${OB_CRYPTVIEW_SHOTS}/large")

# The same tests built into a folder that holds none of the program's images.
add_executable(cryptview_noimages_test ${CMAKE_CURRENT_LIST_DIR}/test_cryptview.cpp ${OB_UI_TEST_DIR}/gui_test_main.cpp)
target_include_directories(cryptview_noimages_test PRIVATE ${OB_UI_TEST_DIR})
target_link_libraries(cryptview_noimages_test PRIVATE obui GTest::gtest)
ob_embed_translation_table(cryptview_noimages_test ${OB_UI_MESSAGES})
set_target_properties(cryptview_noimages_test PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/noimages)
add_test(NAME cryptview_noimages_test
  COMMAND ${OB_UI_TEST_DIR}/run-ui-test.sh --gui -- $<TARGET_FILE:cryptview_noimages_test>
    --gtest_filter=*MissingImages*:*EachMode*)
set_tests_properties(cryptview_noimages_test PROPERTIES TIMEOUT 120 ENVIRONMENT "OB_EXPECT_NO_IMAGES=1")
