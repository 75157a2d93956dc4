// The search for a drive's real capacity: which blocks to write, how to read
// them back and what the answers mean. It reaches the drive only through a
// block_device and keeps what it overwrites in an undo_log, so the unit
// tests run it against simulated fakes.
//
// A probed block written at offset o holds the stream as fill_verify writes
// it at o, shifted by the run's own number (stream_block.h), so reading any
// block tells for which offset this run wrote it. The first round writes
// one block every `stride` bytes from the top of the drive down, plus its
// last block, and reads back the window: the first MiB, which it never
// writes, and the `stride` bytes above it. On a drive that keeps only R
// bytes, the block written at o lands at o mod R, and every wrap leaves one
// probed block in that window (a wrap within the last MiB, in the first
// MiB), so the distance between where a block was written and where it was
// found is a multiple of R, and their greatest common divisor is R.
//
// The search is shaped for a cheap USB stick, which pays for every byte
// written and for every write that does not continue the last one. A block
// that reads back lost is lost whatever a drive cache does (a cache can hide
// a fault, not invent one), so the boundary between the last block known
// good and the first known lost is halved one block a step with no push in
// between, until they are neighbours; toward a wrap the window found, the
// block just below it is asked first. Every block stays written until the
// search ends; then one push (other blocks of the drive read twice and
// written back as they read where both readings agree, then read once
// more) and every block and the window are asked once more.
//
// How much that push writes: the cache bound, unless the drive has shown
// that its cache holds less. A block that read back lost was not in the
// cache (which would have served it as written), so the cache holds less
// than the pages asked for since that block was written, and a push of that
// much leaves none of the probe's blocks in it. A fake shows that on its
// own: a lost block of the first round, a halving step that reads lost the
// block it has just written, or a block below a wrap that reads back as the
// block written one wrap above it after that one was written. A drive that
// has shown no lost block, as a genuine one, gets the whole bound. Where the
// final push shows a fault the cache hid, the boundary is narrowed again in
// rounds of many blocks, each pushed before its read-back. The route depends
// only on the answers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fill_verify_probe/block_device.h"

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
	// The most bytes one narrowing round writes (and keeps in the journal)
	// once the drive's cache has hidden a fault.
	std::uint64_t round_bytes;
	// Bytes pushed through the drive before a read-back (the cache bound):
	// this, or all the drive has above the first round's first block when
	// that is less.
	std::uint64_t push_bytes;
};

// A window and stride of 16 MiB, or more on drives over 16 GiB, for at most
// 1,024 first-round blocks; narrowing rounds of up to 64 MiB behind a cache
// (one round narrows a 64 MiB stride to the block); a 1 GiB push:
// controllers with up to 1 GiB of cache have been seen.
inline constexpr probe_limits DEFAULT_LIMITS = {16777216, 1024, 67108864, 1073741824};

enum class drive_kind { genuine, wraparound, limbo, chain, damaged };

// Returns "genuine", "wraparound", "limbo", "chain" or "damaged".
const char *kind_name(drive_kind kind);

// The undo log: where the original bytes of every range go before the
// range is written. The journal is one. Each function returns 0, or -1 with
// errno set.
struct undo_log {
	void *context;
	// Keeps the original bytes of a range about to be written.
	int (*keep)(void *context, std::uint64_t offset, const unsigned char *data,
		    std::size_t length);
	// Makes what keep kept durable; only then is the round written.
	int (*commit)(void *context);
	// Writes back through `device` all that keep kept and the probe has
	// since written over, last kept first, confirms it reads back, and
	// forgets it. On failure what could not be written back stays kept,
	// and `device_failed` tells whether the drive failed (else the log).
	int (*restore)(void *context, const block_device &device, bool &device_failed);
};

// The search's watcher; either function may be null.
struct probe_watch {
	void *context;
	// Whether to stop early (a signal came): asked between steps.
	bool (*stop)(void *context);
	// What the search does now, for a progress line.
	void (*progress)(void *context, const char *step);
};

// What the search works on: the drive of `claimed` bytes in logical blocks
// of `block_bytes` (a power of two from 512 to 65536), its undo log, and
// the run's own number (see stream_block.h), which the log keeps too.
struct probe_setup {
	block_device drive;
	undo_log log;
	probe_watch watch;
	std::uint64_t claimed;
	std::uint64_t block_bytes;
	std::uint64_t run;
};

// Why a probe did not finish.
enum class probe_failure {
	none,
	// A stop was asked for (a signal).
	stopped,
	// The undo log failed: nothing about the drive follows from it.
	log,
	// The drive failed a write back, or could not be read where the
	// search must read it.
	device,
	// The drive is too small to probe.
	too_small,
	// Anything else: no memory, a block size out of range.
	other,
};

struct probe_result {
	drive_kind kind = drive_kind::genuine;
	std::uint64_t claimed_bytes = 0;
	std::uint64_t usable_bytes = 0;
	// 0: no wrap was seen.
	std::uint64_t wrap_bytes = 0;
	std::uint64_t cache_flush_bytes = 0;
	// The least any round's push was to write: the bound, or less where
	// the drive has no more room than that besides the probed blocks; the
	// largest drive cache the answer holds against.
	std::uint64_t cache_bound_bytes = 0;
	// Blocks a push left unwritten because two readings of them disagreed,
	// and blocks it wrote once more as they read after it wrote them (the
	// drive reads them changed every time).
	std::uint64_t push_disagreed = 0;
	std::uint64_t push_rewrites = 0;
	// Rounds of writes, and pushes through the drive's cache.
	int rounds = 0;
	int pushes = 0;
	// Whether every block written was written back and read back as it was.
	bool restored = true;
	// Blocks the drive failed to read or write (device errors): how many,
	// the first one's offset, errno and whether it was a write.
	std::uint64_t device_errors = 0;
	std::uint64_t first_error_offset = 0;
	int first_error = 0;
	bool first_error_written = false;
	// Why it stopped early, and the errno then.
	probe_failure failure = probe_failure::none;
	int failure_errno = 0;
};

// The least a drive of logical blocks of `block_bytes` must claim to be
// probed.
std::uint64_t smallest_probed(std::uint64_t block_bytes, const probe_limits &limits);

// Probes the drive of `setup` within `limits`. Returns 0 with the answer in
// `result`, or -1 when it could not finish, with the reason in
// result.failure and result.failure_errno (errno set too); result.restored
// then tells whether what was written has been written back. A block that
// cannot be read is neither kept nor written: it counts as lost, and as a
// device error.
int probe_drive(const probe_setup &setup, const probe_limits &limits, probe_result &result);
