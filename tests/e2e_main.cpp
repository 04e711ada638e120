/*
 * Enters the private mounts once, before any test can run.
 */
#include "sandbox.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    enterPrivateMounts();
    return RUN_ALL_TESTS();
}
