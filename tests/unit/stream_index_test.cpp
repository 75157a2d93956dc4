// Jumping to a word of the stream and finding the index of a word.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "fill_verify/pattern.h"
#include "lib/stream_index.h"

namespace
{

constexpr std::uint64_t MAX_INDEX = UINT64_MAX;

// Repeatable values spread over all 64 bits (splitmix64), so that a failure
// can be run again.
std::uint64_t next_random(std::uint64_t &state)
{
	std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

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
	std::uint64_t random = 20261215;
	for (int i = 0; i < 1000; i++)
		table.push_back(next_random(random));
	return table;
}

TEST(StreamIndex, FindsTheIndexOfEveryWordInTheTable)
{
	for (std::uint64_t index : indices())
		EXPECT_EQ(stream_index(stream_word(index)), index) << "index " << index;
}

TEST(StreamIndex, EveryWordHasAnIndexThatGivesItBack)
{
	std::uint64_t random = 7;
	std::vector<std::uint64_t> words = {0, 1, SEED_START, UINT64_MAX};
	for (int i = 0; i < 1000; i++)
		words.push_back(next_random(random));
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
