// The test pattern: a 64-bit linear congruential generator whose outputs are
// stored little-endian, one 4 MiB block at a time. The file's content is this
// stream from its first output on, so these three values define the file
// format: a writer and a reader must agree on them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// seed <- seed * LCG_MULTIPLIER + LCG_INCREMENT (mod 2^64). A multiplier
// congruent to 1 modulo 4 with an odd increment gives the full period of
// 2^64, so no word repeats within any file the tool can write.
inline constexpr std::uint64_t SEED_START = 0x9e3779b97f4a7c15ULL;
inline constexpr std::uint64_t LCG_MULTIPLIER = 6364136223846793005ULL;
inline constexpr std::uint64_t LCG_INCREMENT = 1442695041ULL;

static_assert(LCG_MULTIPLIER % 4 == 1, "full period needs a = 1 (mod 4)");
static_assert(LCG_INCREMENT % 2 == 1, "full period needs an odd increment");
static_assert(LCG_INCREMENT < (std::uint64_t{1} << 32), "increment must be below 2^32");

// The generator state. Each phase sets it to SEED_START before its first block.
extern std::uint64_t seed;

// Overwrites the whole CHUNK_BYTES block with the next 524,288 outputs, each
// stored least significant byte first, and leaves `seed` at the last of them.
void fill_pattern_block(unsigned char *block);

// Compares the first `n` bytes of `data` (n at most CHUNK_BYTES) with the
// block that fill_pattern_block would write next, generating its words as it
// goes without storing them, and leaves `seed` where that fill would leave
// it, one whole block on, whatever n is. Returns true when all n bytes
// match (always for n = 0).
bool matches_pattern_block(const unsigned char *data, std::size_t n);

// The word stored least significant byte first at `from`, on any host.
inline std::uint64_t load_le64(const unsigned char *from)
{
	std::uint64_t word;
	std::memcpy(&word, from, sizeof word);
	if constexpr (std::endian::native == std::endian::big)
		word = __builtin_bswap64(word);
	return word;
}

// Stores `word` least significant byte first at `to`, on any host.
inline void store_le64(unsigned char *to, std::uint64_t word)
{
	if constexpr (std::endian::native == std::endian::big)
		word = __builtin_bswap64(word);
	std::memcpy(to, &word, sizeof word);
}
