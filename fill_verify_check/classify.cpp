#include "fill_verify_check/classify.h"

#include <bit>
#include <cstring>

#include "fill_verify/pattern.h"
#include "lib/stream_index.h"

namespace
{

constexpr std::size_t WORD_BYTES = sizeof(std::uint64_t);

// Whether all `length` bytes of `data` are `value`: the first is, and each
// equals the next (one memcmp of the data with itself, at memory speed).
bool all_bytes(const unsigned char *data, std::size_t length, unsigned char value)
{
	return length == 0 || (data[0] == value && std::memcmp(data, data + 1, length - 1) == 0);
}

// Whether `data` holds, from its start, the stream words that follow
// `first` (which its first word is), the last one possibly cut short. Whole
// words are compared as words.
bool continues_stream(const unsigned char *data, std::size_t length, std::uint64_t first)
{
	std::uint64_t state = first;
	std::size_t at = WORD_BYTES;
	for (; at + WORD_BYTES <= length; at += WORD_BYTES) {
		state = state * LCG_MULTIPLIER + LCG_INCREMENT;
		if (load_le64(data + at) != state)
			return false;
	}
	state = state * LCG_MULTIPLIER + LCG_INCREMENT;
	for (std::size_t i = 0; at + i < length; i++)
		if (data[at + i] != static_cast<unsigned char>(state >> (8 * i)))
			return false;
	return true;
}

} // namespace

block_verdict classify_block(const unsigned char *data, const unsigned char *expected,
			     std::size_t length, std::uint64_t offset)
{
	if (std::memcmp(data, expected, length) == 0)
		return {block_class::ok, offset};
	if (is_blank(data, length))
		return {block_class::blank, 0};
	if (length < WORD_BYTES)
		return {block_class::corrupt, 0};

	// The file offset of w[n] is 8 (n - 1): w[0] is never written, and the
	// source with the block's length must be an offset a file can have.
	std::uint64_t first = load_le64(data);
	std::uint64_t index = stream_index(first);
	if (index == 0 || index - 1 > (UINT64_MAX - length) / WORD_BYTES)
		return {block_class::corrupt, 0};
	std::uint64_t source = (index - 1) * WORD_BYTES;
	// A block that starts with its own word but differs later is damaged
	// in place.
	if (source == offset || !continues_stream(data, length, first))
		return {block_class::corrupt, 0};
	return {block_class::misplaced, source};
}

bool is_blank(const unsigned char *data, std::size_t length)
{
	return all_bytes(data, length, 0x00) || all_bytes(data, length, 0xff);
}

const char *class_name(block_class kind)
{
	switch (kind) {
	case block_class::ok:
		return "ok";
	case block_class::misplaced:
		return "misplaced";
	case block_class::blank:
		return "blank";
	case block_class::corrupt:
		return "corrupt";
	case block_class::unreadable:
		return "unreadable";
	}
	return "?";
}
