// The main of every test binary: a child mode (see testutil.h) runs instead
// of the tests when the command line asks for one.
#include <gtest/gtest.h>

#include "testutil.h"

int main(int argc, char** argv) {
    testutil::dispatch_child_mode(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
