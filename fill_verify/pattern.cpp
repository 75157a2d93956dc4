#include "fill_verify/pattern.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "lib/chunk.h"

std::uint64_t seed = SEED_START;

// On x86-64 the block loop is compiled three times, for AVX-512 with its
// 64-bit vector multiply (AVX512DQ), for AVX2 and for the baseline, and the
// dynamic loader picks the best one the processor runs (an ifunc). GCC names
// that AVX-512 level only as x86-64-v4; clang 14 would pick an "arch=" clone
// on the processor's vendor alone, so it is given the feature itself. Other
// targets get one build.
#if defined(__x86_64__) && defined(__GLIBC__) && defined(__has_attribute)
#if __has_attribute(target_clones) && defined(__clang__)
#define PATTERN_TARGET_CLONES __attribute__((target_clones("avx512dq", "avx2", "default")))
#elif __has_attribute(target_clones)
#define PATTERN_TARGET_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
#endif
#ifndef PATTERN_TARGET_CLONES
#define PATTERN_TARGET_CLONES
#endif

namespace
{

// The block is filled by LANES interleaved copies of the generator: lane j
// writes words j, j + LANES, j + 2 * LANES, ... Moving a lane on by LANES
// words is LANES steps at once, which is again one multiply-add:
// x -> a^LANES * x + c * (a^(LANES-1) + ... + a + 1) (mod 2^64). The lanes do
// not wait on each other, so their multiplies overlap and fill whole vector
// registers instead of queueing on one chain. 32 lanes are four 512-bit
// vectors.
constexpr std::size_t LANES = 32;
constexpr std::size_t BLOCK_WORDS = CHUNK_BYTES / sizeof(std::uint64_t);
static_assert(BLOCK_WORDS % LANES == 0, "a block must be whole rounds of the lanes");

// The multiplier and the increment of `steps` steps of the generator, built
// one step at a time: one more step after (m, i) gives (a * m, a * i + c).
constexpr std::uint64_t jump_multiplier(std::size_t steps)
{
	std::uint64_t multiplier = 1;
	for (std::size_t i = 0; i < steps; i++)
		multiplier *= LCG_MULTIPLIER;
	return multiplier;
}

constexpr std::uint64_t jump_increment(std::size_t steps)
{
	std::uint64_t increment = 0;
	for (std::size_t i = 0; i < steps; i++)
		increment = increment * LCG_MULTIPLIER + LCG_INCREMENT;
	return increment;
}

constexpr std::uint64_t LANE_MULTIPLIER = jump_multiplier(LANES);
constexpr std::uint64_t LANE_INCREMENT = jump_increment(LANES);

// The same for 2^doublings steps, composing the jump with itself: twice
// (m, i) is (m * m, m * i + i). Quick where the steps above would be
// too many to count at compile time.
constexpr std::uint64_t doubled_multiplier(int doublings)
{
	std::uint64_t multiplier = LCG_MULTIPLIER;
	for (int d = 0; d < doublings; d++)
		multiplier *= multiplier;
	return multiplier;
}

constexpr std::uint64_t doubled_increment(int doublings)
{
	std::uint64_t multiplier = LCG_MULTIPLIER;
	std::uint64_t increment = LCG_INCREMENT;
	for (int d = 0; d < doublings; d++) {
		increment = multiplier * increment + increment;
		multiplier *= multiplier;
	}
	return increment;
}

// Both ways of composing 32 steps agree.
static_assert(doubled_multiplier(5) == LANE_MULTIPLIER);
static_assert(doubled_increment(5) == LANE_INCREMENT);

// One whole block on: what a fill does to `seed` whatever part of it is used.
constexpr int BLOCK_DOUBLINGS = 19;
static_assert(BLOCK_WORDS == std::size_t{1} << BLOCK_DOUBLINGS, "a block is 2^19 words");
constexpr std::uint64_t BLOCK_MULTIPLIER = doubled_multiplier(BLOCK_DOUBLINGS);
constexpr std::uint64_t BLOCK_INCREMENT = doubled_increment(BLOCK_DOUBLINGS);

// Bytes of one round: one word from each lane.
constexpr std::size_t ROUND_BYTES = LANES * sizeof(std::uint64_t);

// Writes the BLOCK_WORDS words that follow `state` into the block and returns
// the last of them.
PATTERN_TARGET_CLONES
std::uint64_t fill_words(unsigned char *block, std::uint64_t state)
{
	// Lane j starts at the (j + 1)-th word after `state`.
	std::uint64_t lane[LANES];
	for (std::size_t j = 0; j < LANES; j++) {
		state = state * LCG_MULTIPLIER + LCG_INCREMENT;
		lane[j] = state;
	}

	for (std::size_t k = 0; k < BLOCK_WORDS; k += LANES) {
		for (std::size_t j = 0; j < LANES; j++) {
			store_le64(block + (k + j) * sizeof(std::uint64_t), lane[j]);
			lane[j] = lane[j] * LANE_MULTIPLIER + LANE_INCREMENT;
		}
	}
	return load_le64(block + CHUNK_BYTES - sizeof(std::uint64_t));
}

// Whether the first `n` bytes of `data` are the words that follow `state`:
// the lanes of fill_words, compared instead of stored. Whole rounds are
// compared word for word, and the first round that differs ends the search;
// the rest, less than a round, word by word, the last word maybe cut short.
PATTERN_TARGET_CLONES
bool words_match(const unsigned char *data, std::size_t n, std::uint64_t state)
{
	std::uint64_t lane[LANES];
	for (std::size_t j = 0; j < LANES; j++) {
		state = state * LCG_MULTIPLIER + LCG_INCREMENT;
		lane[j] = state;
	}

	const unsigned char *end_of_rounds = data + n / ROUND_BYTES * ROUND_BYTES;
	for (; data < end_of_rounds; data += ROUND_BYTES) {
		std::uint64_t differing_bits = 0;
		for (std::size_t j = 0; j < LANES; j++) {
			differing_bits |= load_le64(data + j * sizeof(std::uint64_t)) ^ lane[j];
			lane[j] = lane[j] * LANE_MULTIPLIER + LANE_INCREMENT;
		}
		if (differing_bits != 0)
			return false;
	}

	std::size_t rest = n % ROUND_BYTES;
	for (std::size_t j = 0; j * sizeof(std::uint64_t) < rest; j++) {
		unsigned char expected[sizeof(std::uint64_t)];
		store_le64(expected, lane[j]);
		std::size_t offset = j * sizeof(std::uint64_t);
		if (std::memcmp(data + offset, expected,
				std::min(sizeof expected, rest - offset)) != 0)
			return false;
	}
	return true;
}

} // namespace

void fill_pattern_block(unsigned char *block)
{
	seed = fill_words(block, seed);
}

bool matches_pattern_block(const unsigned char *data, std::size_t n)
{
	bool match = words_match(data, n, seed);
	seed = seed * BLOCK_MULTIPLIER + BLOCK_INCREMENT;
	return match;
}
