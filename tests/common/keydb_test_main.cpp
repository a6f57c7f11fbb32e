// Entry of the key-database test programs: runs the tests, or with "--child NAME" one of the
// child routines that the tests start as separate processes.
#include <gtest/gtest.h>

#include <cstring>

#include "keydb_test_support.h"
#include "ob_botan.h"

int main(int argc, char** argv) {
    ob_register_botan_providers();
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
        auto& routines = keydb_test::ChildRoutines();
        auto found = routines.find(argv[2]);
        return found == routines.end() ? 125 : found->second();
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
