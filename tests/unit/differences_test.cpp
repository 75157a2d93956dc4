// The listing of a chunk that differs from its block.
#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "fill_verify/chunk.h"
#include "fill_verify/read_back.h"

namespace
{

// Runs `print` with standard output sent to a temporary file; returns what it
// printed.
std::string captured_stdout(const std::function<void()> &print)
{
	std::fflush(stdout);
	int saved = dup(STDOUT_FILENO);
	std::FILE *capture = std::tmpfile();
	if (saved < 0 || capture == nullptr)
		return "<capture failed>";
	dup2(fileno(capture), STDOUT_FILENO);
	print();
	std::fflush(stdout);
	dup2(saved, STDOUT_FILENO);
	close(saved);

	std::string text;
	std::rewind(capture);
	for (int c; (c = std::fgetc(capture)) != EOF;)
		text.push_back(static_cast<char>(c));
	std::fclose(capture);
	return text;
}

std::string line(unsigned expected, unsigned found, long long index)
{
	char text[96];
	std::snprintf(text, sizeof text, "Original 0x%x ReadBack 0x%x index %lld\n", expected,
		      found, index);
	return text;
}

// cppcheck does not see the members used through GetParam() in TEST_P.
struct listing_case {
	// cppcheck-suppress unusedStructMember
	const char *name;
	// cppcheck-suppress unusedStructMember
	std::size_t differing; // bytes changed at indices 0, 3, 6, ...
};

class Listing : public testing::TestWithParam<listing_case>
{
};

TEST_P(Listing, ListsAtMostElevenDifferencesThenSaysThereAreMore)
{
	std::vector<unsigned char> pattern(CHUNK_BYTES, 0x11), read_back(CHUNK_BYTES, 0x11);
	for (std::size_t d = 0; d < GetParam().differing; d++)
		read_back[3 * d] = 0x22;

	std::string expected;
	std::size_t listed = std::min<std::size_t>(GetParam().differing, 11);
	for (std::size_t d = 0; d < listed; d++)
		expected += line(0x11, 0x22, 3 * static_cast<long long>(d));
	if (GetParam().differing > 10)
		expected += "More than 10 differences"; // no line end

	EXPECT_EQ(captured_stdout(
		      [&] { list_differences(pattern.data(), read_back.data(), CHUNK_BYTES); }),
		  expected);
}

INSTANTIATE_TEST_SUITE_P(Counts, Listing,
			 testing::Values(listing_case{"one", 1}, listing_case{"ten", 10},
					 listing_case{"eleven", 11}, listing_case{"twelve", 12},
					 listing_case{"every_third_byte", CHUNK_BYTES / 3}),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(Listing, BytesOfHex80AndAbovePrintAsSignExtendedInts)
{
	std::vector<unsigned char> pattern{0xab, 0x12, 0x80, 0x7f, 0xff};
	std::vector<unsigned char> read_back{0x12, 0xab, 0x7f, 0x80, 0x00};
	EXPECT_EQ(captured_stdout(
		      [&] { list_differences(pattern.data(), read_back.data(), pattern.size()); }),
		  "Original 0xffffffab ReadBack 0x12 index 0\n"
		  "Original 0x12 ReadBack 0xffffffab index 1\n"
		  "Original 0xffffff80 ReadBack 0x7f index 2\n"
		  "Original 0x7f ReadBack 0xffffff80 index 3\n"
		  "Original 0xffffffff ReadBack 0x0 index 4\n");
}

TEST(Listing, LooksOnlyAtTheFirstNBytesAndIndexesWithinTheChunk)
{
	std::vector<unsigned char> pattern(64, 0), read_back(64, 0);
	read_back[40] = 1;
	read_back[63] = 2;
	EXPECT_EQ(captured_stdout([&] { list_differences(pattern.data(), read_back.data(), 63); }),
		  "Original 0x0 ReadBack 0x1 index 40\n");
	EXPECT_EQ(captured_stdout([&] { list_differences(pattern.data(), read_back.data(), 40); }),
		  "");
}

} // namespace
