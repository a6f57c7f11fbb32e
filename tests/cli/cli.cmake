# Tests of the command-line program. The message table is checked as a file; the black-box tests
# run the built program as a process, each group in its own private keyring session so that
# groups run in parallel.
add_test(NAME cli_message_table COMMAND ${OB_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_message_table.py)
set_tests_properties(cli_message_table PROPERTIES TIMEOUT 60)

if(TARGET ombrelune)
  set(OB_CLI_TEST_GROUPS
    test_cli_usage:UsageTest
    test_cli_usage:StartupFailureTest
    test_cli_usage:UnreadableDatabaseTest
    test_cli_keyring:NoKeyringTest
    test_cli_keyring:LostSecretTest
    test_cli_keyring:LockedKeyringTest
    test_cli_keyring:OneLookupTest
    test_cli_keyring:OtherUserKeyringTest
    test_cli_prompt:PipedPromptTest
    test_cli_prompt:TerminalPromptTest
    test_cli_encrypt:EncryptWithPassphraseTest
    test_cli_encrypt:EncryptWithStoredKeyTest
    test_cli_decrypt:DecryptWithPassphraseTest
    test_cli_decrypt:DecryptWithStoredKeyTest
    test_cli_decrypt:InterruptedDerivationTest
    test_cli_damage:DamagedFileTest
    test_cli_keys:AddAndListTest
    test_cli_keys:PurgeAndRenameTest
    test_cli_syslog:StartLineTest
    test_cli_safety:KilledRunTest
    test_cli_safety:SameGuidTest
    test_cli_safety:ConcurrentUseTest
    test_cli_safety:LinkedFileTest
    test_cli_access:InPlaceAccessTest
    test_cli_access:NewOutputAccessTest
    test_cli_access:FolderSwapTest
    test_cli_access:PlantedLinkTest
    test_cli_access:NoUserLeftTest
    test_cli_reasons:FileNameTest
    test_cli_reasons:SystemTextTest
    test_cli_reasons:FullDiskTest
    test_cli_key_database:DurableKeyChangeTest
    test_cli_key_database:KeyDatabaseFailureTest
    test_cli_failures:InjectedFaultTest
    test_cli_keyring:BusEndTest
    test_cli_keyring:SilentKeyringTest
    test_cli_keyring:UncreatedKeyringTest
    test_cli_faults:WriteStepFaultTest
    test_cli_faults:ChangedDuringRunTest
    test_cli_faults:ExchangeRoadStateTest
    test_cli_faults:RefusedAccessListTest)
  # Loaded into the real program by the fault tests to fail a system call, or to move another
  # file onto a name, at one exact step of a run.
  add_library(ob_fault_shim MODULE ${CMAKE_CURRENT_SOURCE_DIR}/fault_shim.c)
  target_link_libraries(ob_fault_shim PRIVATE ${CMAKE_DL_LIBS})
  # Uninstrumented, so that it loads into any process of a test (a sanitizer build's programs
  # are told not to insist on their runtime coming first).
  target_compile_options(ob_fault_shim PRIVATE -fno-sanitize=all)
  target_link_options(ob_fault_shim PRIVATE -fno-sanitize=all)
  foreach(group ${OB_CLI_TEST_GROUPS})
    string(REPLACE ":" ";" parts ${group})
    list(GET parts 0 module)
    list(GET parts 1 class)
    add_test(NAME cli_${class}
             COMMAND ${OB_SCRIPTS_DIR}/with-keyring.sh ${OB_PYTHON} -B -m unittest -v ${module}.${class}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(cli_${class} PROPERTIES
      ENVIRONMENT "OMBRELUNE=$<TARGET_FILE:ombrelune>;OB_SCRIPTS_DIR=${OB_SCRIPTS_DIR};OB_FAULT_SHIM=$<TARGET_FILE:ob_fault_shim>"
      TIMEOUT 600 LABELS cli)
  endforeach()
  # Each access test makes system users and groups of its own and removes them at its end; after
  # the last of them, a check that none is left.
  set_tests_properties(cli_InPlaceAccessTest cli_NewOutputAccessTest cli_FolderSwapTest cli_PlantedLinkTest
                       PROPERTIES FIXTURES_REQUIRED cli_access_users)
  set_tests_properties(cli_NoUserLeftTest PROPERTIES FIXTURES_CLEANUP cli_access_users)
  # The terminal prompt, the syslog start line and the end of an interrupted key derivation are
  # checked against deadlines on real processes (a pseudo-terminal's echo mode, a line reaching
  # a syslog socket, a process that must end within seconds): the one kind of test that CI runs
  # a second time when the first attempt fails.
  set_tests_properties(cli_TerminalPromptTest cli_StartLineTest cli_InterruptedDerivationTest
                       PROPERTIES LABELS "cli;timing")
endif()
