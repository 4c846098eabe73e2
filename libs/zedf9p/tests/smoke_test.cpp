/*
 * Checks that an error made from a text gives that text back.
 */
#include <gtest/gtest.h>

#include "zedf9p/error.hpp"

TEST(Zedf9pSmoke, ErrorText) { EXPECT_EQ(zedf9p::Error::other("abc").text(), "abc"); }
