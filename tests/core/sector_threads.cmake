# The container's tests again with one, two and three threads per file (the default run uses one
# per usable processor, at most 8; from three on one of them reads a copy's source ahead): the
# stored bytes, the integrity hash and every error must not depend on the number of threads.
foreach(threads 1 2 3)
  gtest_discover_tests(core_tests
                       TEST_PREFIX "threads${threads}:"
                       TEST_FILTER "Modes/SectorTest.*:Xts/RegistryTest.*:*Manager*:SectorPool.ThreadCount*:ReadAhead*"
                       PROPERTIES ENVIRONMENT "OB_CRYPTO_THREADS=${threads}" LABELS "threads" TIMEOUT 180
                       DISCOVERY_TIMEOUT 60)
  if(TARGET ob_container_tool)
    add_test(NAME container_interop_threads${threads}
             COMMAND ${OB_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/container_interop_test.py -v)
    set_tests_properties(container_interop_threads${threads} PROPERTIES
                         LABELS "python;threads"
                         TIMEOUT 900
                         ENVIRONMENT "OB_CONTAINER_TOOL=$<TARGET_FILE:ob_container_tool>;OB_CRYPTO_THREADS=${threads}")
  endif()
endforeach()
