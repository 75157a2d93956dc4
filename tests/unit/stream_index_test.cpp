// Jumping to a word of the stream and finding the index of a word.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "fill_verify/pattern.h"
#include "fill_verify_check/stream_index.h"

namespace
{

constexpr std::uint64_t MAX_INDEX = UINT64_MAX;

// Indices at the edges of the bit search, and random ones.
std::vector<std::uint64_t> indices()
{
	std::vector<std::uint64_t> table = {0,
					    1,
					    2,
					    3,
					    4095,
					    std::uint64_t{1} << 32,
					    (std::uint64_t{1} << 32) - 1,
					    (std::uint64_t{1} << 32) + 1,
					    std::uint64_t{1} << 63,
					    (std::uint64_t{1} << 63) + 1,
					    MAX_INDEX - 1,
					    MAX_INDEX};
	std::mt19937_64 random(20261215);
	for (int i = 0; i < 1000; i++)
		table.push_back(random());
	return table;
}

TEST(StreamIndex, FindsTheIndexOfEveryWordInTheTable)
{
	for (std::uint64_t index : indices())
		EXPECT_EQ(stream_index(stream_word(index)), index) << "index " << index;
}

TEST(StreamIndex, EveryWordHasAnIndexThatGivesItBack)
{
	std::mt19937_64 random(7);
	std::vector<std::uint64_t> words = {0, 1, SEED_START, UINT64_MAX};
	for (int i = 0; i < 1000; i++)
		words.push_back(random());
	for (std::uint64_t word : words)
		EXPECT_EQ(stream_word(stream_index(word)), word) << "word " << word;
}

TEST(StreamWord, MatchesTheRecurrenceStepByStep)
{
	std::uint64_t state = SEED_START;
	for (std::uint64_t index = 0; index <= (1U << 20); index++) {
		if (index < 4096 || index % 65536 == 0) {
			ASSERT_EQ(stream_word(index), state) << "index " << index;
		}
		state = state * LCG_MULTIPLIER + LCG_INCREMENT;
	}
}

TEST(StreamWord, TheLastIndexOfThePeriodComesJustBeforeTheStart)
{
	EXPECT_EQ(stream_word(MAX_INDEX) * LCG_MULTIPLIER + LCG_INCREMENT, SEED_START);
	EXPECT_EQ(stream_index(SEED_START), 0U);
	EXPECT_EQ(stream_index(SEED_START * LCG_MULTIPLIER + LCG_INCREMENT), 1U);
}

TEST(StreamWord, TheFileStartsWithTheDocumentedBytes)
{
	// 32 02 dd 1d a3 72 e5 18: the first 8 bytes of every test file.
	EXPECT_EQ(stream_word(1), 0x18e572a31ddd0232ULL);
	EXPECT_EQ(stream_index(0x18e572a31ddd0232ULL), 1U);
}

} // namespace
