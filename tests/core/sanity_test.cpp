/*
 * Checks that the build defines CORVANE_VERSION as the expected release string.
 */
#include <gtest/gtest.h>
#include <string>

TEST(Build, VersionIsDefined) { EXPECT_EQ(std::string(CORVANE_VERSION), "1.20.0"); }
