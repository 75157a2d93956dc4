// The generator's stream: continuity across blocks, byte order, state.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "fill_verify/chunk.h"
#include "fill_verify/pattern.h"

namespace
{

constexpr std::size_t WORDS = CHUNK_BYTES / 8;

// The stream, one step at a time, as a plain recurrence.
std::vector<std::uint64_t> plain_stream(std::size_t count)
{
	std::vector<std::uint64_t> words(count);
	std::uint64_t state = SEED_START;
	for (auto &word : words) {
		state = state * LCG_MULTIPLIER + LCG_INCREMENT;
		word = state;
	}
	return words;
}

// Reads the word at `index` from a block, least significant byte first.
std::uint64_t word_le(const std::vector<unsigned char> &block, std::size_t index)
{
	std::uint64_t word = 0;
	for (int byte = 7; byte >= 0; byte--)
		word = (word << 8) | block[index * 8 + static_cast<std::size_t>(byte)];
	return word;
}

// The first bytes of every test file, written out: a reader built elsewhere
// checks against these, so they pin the generator's constants, its first
// step and the byte order at once.
TEST(Pattern, FileStartsWithTheKnownBytes)
{
	constexpr std::array<unsigned char, 32> known = {
	    0x32, 0x02, 0xdd, 0x1d, 0xa3, 0x72, 0xe5, 0x18, 0x4b, 0xf8, 0x07,
	    0x59, 0x90, 0x1b, 0xc5, 0x21, 0xb0, 0xa1, 0x38, 0xb8, 0x13, 0xc5,
	    0x8d, 0x34, 0x71, 0x83, 0x98, 0x2b, 0xc2, 0xa1, 0x9b, 0x25};
	seed = SEED_START;
	std::vector<unsigned char> block(CHUNK_BYTES);
	fill_pattern_block(block.data());
	for (std::size_t i = 0; i < known.size(); i++)
		EXPECT_EQ(block[i], known[i]) << "byte " << i;
}

TEST(Pattern, ConsecutiveBlocksContinueTheStreamWithoutGapOrOverlap)
{
	const std::size_t blocks = 3;
	auto expected = plain_stream(blocks * WORDS);

	seed = SEED_START;
	std::vector<unsigned char> block(CHUNK_BYTES);
	for (std::size_t b = 0; b < blocks; b++) {
		fill_pattern_block(block.data());
		for (std::size_t k = 0; k < WORDS; k++)
			ASSERT_EQ(word_le(block, k), expected[b * WORDS + k])
			    << "block " << b << " word " << k;
	}
}

TEST(Pattern, FirstWordIsOneStepAfterTheStartValue)
{
	seed = SEED_START;
	std::vector<unsigned char> block(CHUNK_BYTES);
	fill_pattern_block(block.data());
	EXPECT_EQ(word_le(block, 0), SEED_START * LCG_MULTIPLIER + LCG_INCREMENT);
}

TEST(Pattern, WordsAreStoredLeastSignificantByteFirst)
{
	seed = SEED_START;
	std::vector<unsigned char> block(CHUNK_BYTES);
	fill_pattern_block(block.data());
	auto expected = plain_stream(4);
	for (std::size_t k = 0; k < expected.size(); k++)
		for (std::size_t byte = 0; byte < 8; byte++)
			EXPECT_EQ(block[k * 8 + byte], (expected[k] >> (8 * byte)) & 0xff)
			    << "word " << k << " byte " << byte;
}

TEST(Pattern, SeedIsLeftAtTheLastWordOfTheBlock)
{
	seed = SEED_START;
	std::vector<unsigned char> block(CHUNK_BYTES);
	fill_pattern_block(block.data());
	EXPECT_EQ(seed, word_le(block, WORDS - 1));
	fill_pattern_block(block.data());
	EXPECT_EQ(seed, word_le(block, WORDS - 1));
	EXPECT_EQ(seed, plain_stream(2 * WORDS).back());
}

TEST(Pattern, ResetReproducesTheFirstBlockByteForByte)
{
	std::vector<unsigned char> first(CHUNK_BYTES), second(CHUNK_BYTES), again(CHUNK_BYTES);
	seed = SEED_START;
	fill_pattern_block(first.data());
	fill_pattern_block(second.data());
	EXPECT_NE(first, second);

	seed = SEED_START;
	fill_pattern_block(again.data());
	EXPECT_EQ(first, again);
}

TEST(Pattern, FillsTheWholeBlock)
{
	// Poison the buffer: every byte must be overwritten by the stream.
	std::vector<unsigned char> block(CHUNK_BYTES, 0xa5);
	seed = SEED_START;
	fill_pattern_block(block.data());
	auto expected = plain_stream(WORDS);
	for (std::size_t k = 0; k < WORDS; k++)
		ASSERT_EQ(word_le(block, k), expected[k]) << "word " << k;
}

} // namespace
