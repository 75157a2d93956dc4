// Blocks of the test stream at any offset, as a probe run writes them: the
// block written at offset o holds the stream as fill_verify writes it at
// o + 8 * run, `run` being a number each probe draws for itself, so that a
// drive that already holds fill_verify's stream (run 0) or an earlier
// probe's blocks does not pass for one that stores this run's writes. Also
// where a block that was read came from.
#pragma once

#include <cstddef>
#include <cstdint>

// A block that is not the stream written for any one offset.
inline constexpr std::uint64_t NO_SOURCE = UINT64_MAX;

// Fills the `length` bytes of `data` (a multiple of 8) with the stream of
// run `run` as it is written at `offset` (a multiple of 8).
void fill_stream_at(unsigned char *data, std::size_t length, std::uint64_t offset,
		    std::uint64_t run);

// Whether the `length` bytes of `data` are the stream of run `run` written
// at `offset`.
bool stream_matches_at(const unsigned char *data, std::size_t length, std::uint64_t offset,
		       std::uint64_t run);

// Returns the offset for which run `run` wrote the `length` bytes of `data`,
// read from its first word, or NO_SOURCE when the rest of the block
// disagrees.
std::uint64_t stream_source(const unsigned char *data, std::size_t length, std::uint64_t run);

// Whether at least half of the 8-byte words of `data` are the stream of run
// `run` at one offset below `limit`: a block a probe of that run wrote,
// though a few of its bits may have changed since (or read back changed).
bool mostly_stream(const unsigned char *data, std::size_t length, std::uint64_t run,
		   std::uint64_t limit);
