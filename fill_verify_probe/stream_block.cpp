#include "fill_verify_probe/stream_block.h"

#include "fill_verify/pattern.h"
#include "lib/stream_index.h"

void fill_stream_at(unsigned char *data, std::size_t length, std::uint64_t offset)
{
	// The word at offset 8m is w[m + 1].
	std::uint64_t word = stream_word(offset / 8 + 1);
	for (std::size_t at = 0; at + 8 <= length; at += 8) {
		store_le64(data + at, word);
		word = word * LCG_MULTIPLIER + LCG_INCREMENT;
	}
}

bool stream_matches_at(const unsigned char *data, std::size_t length, std::uint64_t offset)
{
	std::uint64_t word = stream_word(offset / 8 + 1);
	for (std::size_t at = 0; at + 8 <= length; at += 8) {
		if (load_le64(data + at) != word)
			return false;
		word = word * LCG_MULTIPLIER + LCG_INCREMENT;
	}
	return true;
}

std::uint64_t stream_source(const unsigned char *data, std::size_t length)
{
	if (length < 8)
		return NO_SOURCE;
	// Index 0 is the seed itself, which no file holds.
	std::uint64_t index = stream_index(load_le64(data));
	if (index == 0)
		return NO_SOURCE;
	std::uint64_t offset = (index - 1) * 8;
	return stream_matches_at(data, length, offset) ? offset : NO_SOURCE;
}
