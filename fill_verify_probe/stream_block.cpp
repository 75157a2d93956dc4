#include "fill_verify_probe/stream_block.h"

#include "fill_verify/pattern.h"
#include "lib/stream_index.h"

void fill_stream_at(unsigned char *data, std::size_t length, std::uint64_t offset,
		    std::uint64_t run)
{
	// The word at offset 8m is w[m + 1], from run on.
	std::uint64_t word = stream_word(run + offset / 8 + 1);
	for (std::size_t at = 0; at + 8 <= length; at += 8) {
		store_le64(data + at, word);
		word = word * LCG_MULTIPLIER + LCG_INCREMENT;
	}
}

bool stream_matches_at(const unsigned char *data, std::size_t length, std::uint64_t offset,
		       std::uint64_t run)
{
	std::uint64_t word = stream_word(run + offset / 8 + 1);
	for (std::size_t at = 0; at + 8 <= length; at += 8) {
		if (load_le64(data + at) != word)
			return false;
		word = word * LCG_MULTIPLIER + LCG_INCREMENT;
	}
	return true;
}

std::uint64_t stream_source(const unsigned char *data, std::size_t length, std::uint64_t run)
{
	if (length < 8)
		return NO_SOURCE;
	// Index run is the word before the run's offset 0, which it never
	// writes (modulo 2^64, as the stream's indices are).
	std::uint64_t index = stream_index(load_le64(data)) - run;
	if (index == 0)
		return NO_SOURCE;
	std::uint64_t offset = (index - 1) * 8;
	return stream_matches_at(data, length, offset, run) ? offset : NO_SOURCE;
}

bool mostly_stream(const unsigned char *data, std::size_t length, std::uint64_t run,
		   std::uint64_t limit)
{
	std::size_t words = length / 8;
	if (words == 0)
		return false;
	// Each of the first few words in turn says where the block would have
	// been written; a changed one cannot say it for all of them.
	for (std::size_t anchor = 0; anchor < words && anchor < 4; anchor++) {
		std::uint64_t index = stream_index(load_le64(data + anchor * 8)) - anchor;
		std::uint64_t word = stream_word(index);
		std::size_t same = 0;
		for (std::size_t at = 0; at < words; at++) {
			if (load_le64(data + at * 8) == word)
				same++;
			word = word * LCG_MULTIPLIER + LCG_INCREMENT;
		}
		// Written by this run for an offset below the limit (modulo
		// 2^64, as the stream's indices are).
		if (2 * same >= words && index - run - 1 < limit / 8)
			return true;
	}
	return false;
}
