// The read-back of a real file, and the listing of a chunk that differs from
// its block.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "fill_verify/pattern.h"
#include "fill_verify/read_back.h"
#include "lib/chunk.h"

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

constexpr std::size_t MIB = 1048576;

// The stream's first `bytes` bytes, as a run writes them.
std::vector<unsigned char> stream_bytes(std::size_t bytes)
{
	std::vector<unsigned char> stream(bytes + CHUNK_BYTES);
	seed = SEED_START;
	for (std::size_t offset = 0; offset < bytes; offset += CHUNK_BYTES)
		fill_pattern_block(stream.data() + offset);
	stream.resize(bytes);
	return stream;
}

// How the listing shows a byte: signed, widened to int.
unsigned as_listed(unsigned char byte)
{
	return byte < 0x80 ? byte : byte | 0xffffff00U;
}

// cppcheck does not see the members used through GetParam() in TEST_P.
struct read_back_case {
	// cppcheck-suppress unusedStructMember
	const char *name;
	// cppcheck-suppress unusedStructMember
	std::size_t file_bytes; // the stream's first bytes, in a file
	// cppcheck-suppress unusedStructMember
	std::size_t changed; // the byte changed in the file; 0: none
	// cppcheck-suppress unusedStructMember
	int result;
	// cppcheck-suppress unusedStructMember
	bool listed; // whether the changed byte is listed
};

class ReadBack : public testing::TestWithParam<read_back_case>
{
};

// Nine MiB are verified: two whole chunks and the 1 MiB of a last, partial
// one, each compared with its own block of the stream.
TEST_P(ReadBack, VerifiesEachChunkAgainstItsBlockAndListsTheFirstThatDiffers)
{
	const read_back_case &c = GetParam();
	const std::size_t verified = 9 * MIB;
	std::vector<unsigned char> stream = stream_bytes(c.file_bytes);
	unsigned char expected_byte = c.changed > 0 ? stream[c.changed] : 0;
	if (c.changed > 0)
		stream[c.changed] ^= 0xc3;

	std::string path = testing::TempDir() + "fill_verify_read_back.XXXXXX";
	int fd = mkstemp(path.data());
	ASSERT_GE(fd, 0);
	unlink(path.c_str());
	ASSERT_EQ(write(fd, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));

	std::vector<unsigned char> pattern(CHUNK_BYTES), read_buffer(CHUNK_BYTES);
	int result = 0;
	std::string output = captured_stdout(
	    [&] { result = run_read_back(fd, pattern.data(), read_buffer.data(), verified); });
	close(fd);

	std::string expected;
	if (c.listed)
		expected = line(as_listed(expected_byte), as_listed(stream[c.changed]),
				static_cast<long long>(c.changed % CHUNK_BYTES));
	if (c.result != 0)
		expected += "Read back failed to match\n";
	// Without root the system-wide cache drop is refused, and says so.
	const std::string refused = "Failed to open the file to drop the page cache 13";
	if (output.compare(0, refused.size(), refused) == 0)
		output.erase(0, refused.size());
	EXPECT_EQ(output, expected);
	EXPECT_EQ(result, c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ReadBack,
    testing::Values(
	read_back_case{"all_match", 9 * MIB, 0, 0, false},
	read_back_case{"byte_5_of_the_third_chunk", 9 * MIB, 2 * CHUNK_BYTES + 5, -1, true},
	read_back_case{"first_byte_of_the_second_chunk", 9 * MIB, CHUNK_BYTES, -1, true},
	read_back_case{"last_byte_of_the_last_chunk", 9 * MIB, 9 * MIB - 1, -1, true},
	read_back_case{"file_ends_in_the_second_chunk", 6 * MIB, 0, -1, false}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
