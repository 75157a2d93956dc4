// The search for a drive's real capacity: which blocks to write, how to read
// them back and what the answers mean. It reaches the drive only through
// probe_io, so the unit tests run it against simulated fakes.
//
// A probed block written at offset o holds the stream as fill_verify writes
// it at o, so reading any block tells for which offset it was written. The
// first round writes one block every `stride` bytes from the top of the
// drive down, plus its last block, and reads back the window of `stride`
// bytes above the first MiB, which it never writes: on a drive that keeps
// only R bytes, the block written at o lands at o mod R, and every wrap
// leaves one probed block in that window, so the distance between where a
// block was written and where it was found is a multiple of R, and their
// greatest common divisor is R. Later rounds narrow the boundary between
// the last block known good and the first known bad, many blocks a round,
// until they are neighbours. Before any block is read back, a region of
// other blocks is read and written back as it was, to push the probed
// blocks out of a drive-side cache.
#pragma once

#include <cstddef>
#include <cstdint>

// The first MiB (partition tables) is never written.
inline constexpr std::uint64_t FIRST_WRITABLE = 1048576;
// A fake whose usable bytes end below this has lost blocks next to the
// first MiB, or keeps nothing at all: damaged.
inline constexpr std::uint64_t DAMAGED_BELOW = 2 * FIRST_WRITABLE;

// The sizes the search works with.
struct probe_limits {
	// The smallest stride, and the most first-round blocks above it.
	std::uint64_t min_stride;
	std::uint64_t max_first_blocks;
	// The most bytes one narrowing round writes (and keeps in the journal).
	std::uint64_t round_bytes;
	// Bytes pushed through the drive before a read-back: this, or a
	// quarter of the claimed size when that is less.
	std::uint64_t push_bytes;
};

// A window and stride of 16 MiB, or more on drives over 16 GiB, for at most
// 1,024 first-round blocks; narrowing rounds of up to 64 MiB (one round
// narrows a 64 MiB stride to the block); a 1 GiB push: controllers with up
// to 1 GiB of cache have been seen.
inline constexpr probe_limits DEFAULT_LIMITS = {16777216, 1024, 67108864, 1073741824};

enum class drive_kind { genuine, wraparound, limbo, chain, damaged };

// Returns "genuine", "wraparound", "limbo", "chain" or "damaged".
const char *kind_name(drive_kind kind);

// The drive, as the search sees it. Offsets and lengths are multiples of the
// block size, buffers aligned for direct I/O. Each function returns 0, or -1
// with errno set.
struct probe_io {
	void *context;
	int (*read)(void *context, std::uint64_t offset, unsigned char *data, std::size_t length);
	int (*write)(void *context, std::uint64_t offset, const unsigned char *data,
		     std::size_t length);
	// Keeps the original bytes of a range about to be written.
	int (*save)(void *context, std::uint64_t offset, const unsigned char *data,
		    std::size_t length);
	// Makes what save kept durable; only then is the round written.
	int (*commit)(void *context);
	// Writes back all that save kept, last kept first, confirms it reads
	// back, and forgets it. On failure the kept copies stay.
	int (*restore)(void *context);
	// Whether to stop early (a signal came): asked between steps.
	bool (*stop)(void *context);
	// What the search does now, for a progress line; may be null.
	void (*progress)(void *context, const char *step);
};

struct probe_result {
	drive_kind kind = drive_kind::genuine;
	std::uint64_t claimed_bytes = 0;
	std::uint64_t usable_bytes = 0;
	// 0: no wrap was seen.
	std::uint64_t wrap_bytes = 0;
	std::uint64_t blocks_written = 0;
	std::uint64_t blocks_read = 0;
	std::uint64_t cache_flush_bytes = 0;
	int rounds = 0;
	// Whether every block written was written back and read back as it was.
	bool restored = true;
};

// Probes a drive of `claimed` bytes with logical blocks of `block_bytes`
// (a power of two from 512 to 65536) within `limits`. Returns 0 with the answer in
// `result`, or -1 with errno set when it could not finish (EINTR: stop
// asked for it; ENOSPC: the drive is too small to probe); result.restored
// then tells whether what was written has been written back.
int probe_drive(const probe_io &io, std::uint64_t claimed, std::uint64_t block_bytes,
		const probe_limits &limits, probe_result &result);
