#include "fill_verify/megabytes.h"

#include <climits>
#include <cstdlib>

#include <gtest/gtest.h>

// Within the range of int the count is exactly what atoi makes of it.
TEST(ReadMegabytes, SameAsAtoiWithinRange)
{
	for (const char *text : {"0", "-3", "abc", "", " -0", "0x10", "12abc", " 3", "+2", "5 MB",
				 "\t\n 7", "2147483647", "-2147483648", "0002147483647"}) {
		int megabytes = 12345;
		ASSERT_EQ(read_megabytes(text, megabytes), 0) << text;
		// atoi is the very behaviour being matched here.
		EXPECT_EQ(megabytes, std::atoi(text)) << text; // NOLINT(cert-err34-c)
	}
}

// Above the largest int the count is refused rather than wrapped.
TEST(ReadMegabytes, RefusesAboveLargestInt)
{
	for (const char *text :
	     {"2147483648", "4294967297", " +4294967297x", "99999999999999999999"}) {
		int megabytes = 12345;
		EXPECT_EQ(read_megabytes(text, megabytes), -1) << text;
		EXPECT_EQ(megabytes, 12345) << text;
	}
}

// Below the smallest int the count stays negative: fill mode, as asked.
TEST(ReadMegabytes, BelowSmallestIntStaysNegative)
{
	for (const char *text : {"-2147483649", "-4294967297", "-99999999999999999999"}) {
		int megabytes = 12345;
		ASSERT_EQ(read_megabytes(text, megabytes), 0) << text;
		EXPECT_EQ(megabytes, INT_MIN) << text;
	}
}
