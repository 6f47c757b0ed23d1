/*
 * Checks the whole greeting text that greet builds around one name.
 */
#include <gtest/gtest.h>
#include "lib.h"
TEST(Greet, Text) { EXPECT_EQ(kelmo::greet("Ada"), "Hello, Ada! Welcome to Kelmo Desktop."); }
