// Main of every test program: runs a child body when asked to, and otherwise the tests, with the
// registry pointed at a private hive so that no test ever reads or writes the machine's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testlib/test_support.h"

namespace vrex_test {
int RunChildIfAsked(int argc, char** argv, bool* ran);
}

int main(int argc, char** argv) {
    bool ran = false;
    int code = vrex_test::RunChildIfAsked(argc, argv, &ran);
    if (ran) return code;

    vrex_test::TempDir hiveDir;
    if (!std::getenv("VREX_REGISTRY")) {
        std::string hive = hiveDir.File("registry.reg");
        ::setenv("VREX_REGISTRY", hive.c_str(), 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
