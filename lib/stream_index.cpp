#include "lib/stream_index.h"

#include "fill_verify/pattern.h"

std::uint64_t stream_word(std::uint64_t index)
{
	// (multiplier, increment) is the jump of 2^bit steps: x -> m * x + i.
	// Two such jumps in a row are m * (m * x + i) + i.
	std::uint64_t multiplier = LCG_MULTIPLIER;
	std::uint64_t increment = LCG_INCREMENT;
	std::uint64_t state = SEED_START;
	for (; index != 0; index >>= 1) {
		if ((index & 1) != 0)
			state = state * multiplier + increment;
		increment = increment * multiplier + increment;
		multiplier *= multiplier;
	}
	return state;
}

std::uint64_t stream_index(std::uint64_t word)
{
	std::uint64_t multiplier = LCG_MULTIPLIER;
	std::uint64_t increment = LCG_INCREMENT;
	// state == w[index], and agrees with `word` below the current bit.
	std::uint64_t state = SEED_START;
	std::uint64_t index = 0;
	for (unsigned bit = 0; bit < 64; bit++) {
		std::uint64_t mask = std::uint64_t{1} << bit;
		if (((state ^ word) & mask) != 0) {
			state = state * multiplier + increment;
			index |= mask;
		}
		increment = increment * multiplier + increment;
		multiplier *= multiplier;
	}
	return index;
}
