// Blocks of the test stream at any offset: the bytes fill_verify writes at
// offset o, and where a block that was read came from.
#pragma once

#include <cstddef>
#include <cstdint>

// A block that is not the stream written for any one offset.
inline constexpr std::uint64_t NO_SOURCE = UINT64_MAX;

// Fills the `length` bytes of `data` (a multiple of 8) with the stream as
// fill_verify writes it from offset `offset` (a multiple of 8).
void fill_stream_at(unsigned char *data, std::size_t length, std::uint64_t offset);

// Whether the `length` bytes of `data` are the stream written at `offset`.
bool stream_matches_at(const unsigned char *data, std::size_t length, std::uint64_t offset);

// Returns the offset whose stream the `length` bytes of `data` are, read
// from its first word, or NO_SOURCE when the rest of the block disagrees.
std::uint64_t stream_source(const unsigned char *data, std::size_t length);
