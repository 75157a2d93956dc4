#include "fill_verify/pattern.h"

#include <bit>
#include <cstring>

#include "fill_verify/chunk.h"

std::uint64_t seed = SEED_START;

namespace
{

void store_le64(unsigned char *to, std::uint64_t word)
{
	if constexpr (std::endian::native == std::endian::big)
		word = __builtin_bswap64(word);
	std::memcpy(to, &word, sizeof word);
}

} // namespace

void fill_pattern_block(unsigned char *block)
{
	std::uint64_t state = seed;
	for (std::size_t k = 0; k < CHUNK_BYTES / sizeof state; k++) {
		state = state * LCG_MULTIPLIER + LCG_INCREMENT;
		store_le64(block + k * sizeof state, state);
	}
	seed = state;
}
