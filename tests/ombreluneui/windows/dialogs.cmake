# The create-key, key-list and rename-key dialogs, in-process under Xvfb: once in English, with
# screenshots of the three dialogs, and once more in German. The dates are checked in a fixed
# time zone one hour east of UTC without daylight saving.
ob_ui_test(NAME key_dialogs_test GUI TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/key_dialogs_test.cpp ${CMAKE_CURRENT_LIST_DIR}/key_dialogs_flow_test.cpp ${OB_UI_TEST_DIR}/gui_test_main.cpp)
set_tests_properties(key_dialogs_test PROPERTIES
  ENVIRONMENT "TZ=<+01>-1;LANGUAGE=en_US.UTF-8;OB_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots")
add_test(NAME key_dialogs_test_de
  COMMAND ${OB_UI_TEST_DIR}/run-ui-test.sh --gui -- $<TARGET_FILE:key_dialogs_test>)
set_tests_properties(key_dialogs_test_de PROPERTIES TIMEOUT 180
  ENVIRONMENT "TZ=<+01>-1;LANGUAGE=de_DE.UTF-8;OB_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots")
# The three dialogs at GDK_SCALE=2 with an 18-point font, in English and German: their texts whole,
# the titles clear of the header image's mark, every column of the key list wide enough.
foreach(language en_US de_DE)
  add_test(NAME key_dialogs_test_large_${language}
    COMMAND ${OB_UI_TEST_DIR}/run-ui-test.sh --gui -- /bin/sh -c
      "mkdir -p \"$XDG_CONFIG_HOME/gtk-3.0\" && printf '[Settings]\\ngtk-font-name=DejaVu Sans 18\\n' > \"$XDG_CONFIG_HOME/gtk-3.0/settings.ini\" && exec \"$0\" \"$@\""
      $<TARGET_FILE:key_dialogs_test> --gtest_filter=*Screenshot*:*EveryColumnHoldsItsWidestText*)
  set_tests_properties(key_dialogs_test_large_${language} PROPERTIES TIMEOUT 180
    ENVIRONMENT "GDK_SCALE=2;TZ=<+01>-1;LANGUAGE=${language}.UTF-8;OB_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots/large")
endforeach()
# The key list's announcements are watched on GTK's accessible objects, which are GObjects.
pkg_check_modules(GOBJECT REQUIRED IMPORTED_TARGET gobject-2.0)
target_link_libraries(key_dialogs_test PRIVATE PkgConfig::GOBJECT ${CMAKE_DL_LIBS})
