// Reading a test file from offset 0 and classifying every block of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fill_verify_check/classify.h"

// Consecutive blocks of one class; for misplaced ones, whose sources follow
// on too.
struct class_range {
	block_class kind;
	std::uint64_t offset;
	std::uint64_t length;
	// Where the range's bytes belong: its own offset when ok, the source when
	// misplaced, 0 otherwise.
	std::uint64_t source;
};

// The reports list this many ranges of each class, the first ones.
inline constexpr std::size_t LISTED_RANGES = 10;
// The capacity estimate looks at every range; beyond this many the pattern is
// too broken up for one wrap to explain, and they are no longer kept.
inline constexpr std::size_t KEPT_RANGES = 1U << 20;

struct scan_summary {
	std::uint64_t bytes_checked = 0;
	std::uint64_t class_bytes[CLASS_COUNT] = {};
	std::uint64_t range_count[CLASS_COUNT] = {};
	// The first LISTED_RANGES ranges of each class.
	std::vector<class_range> listed[CLASS_COUNT];
	// Every range in offset order, while there are at most KEPT_RANGES.
	std::vector<class_range> ranges;
	bool ranges_complete = true;
	// The range still growing.
	class_range open = {};
	bool has_open = false;
};

// Adds `length` bytes at `offset` (just after everything added so far) with
// the class and source of `verdict`.
void add_bytes(scan_summary &summary, std::uint64_t offset, std::uint64_t length,
	       block_verdict verdict);

// Closes the last range: the summary is complete.
void finish_ranges(scan_summary &summary);

// Classifies the `length` bytes in `data` read at file offset `offset` (a
// multiple of CHECK_BLOCK_BYTES), where `expected` holds the stream's bytes
// for them, and adds them to the summary. Data that matches as a whole costs
// one memcmp; only the blocks of a chunk that differs are classified one by
// one.
void classify_chunk(scan_summary &summary, const unsigned char *data, const unsigned char *expected,
		    std::size_t length, std::uint64_t offset);

// Checks the `length` bytes in `data` read at file offset `offset` against
// the next block of the stream (`seed` is moved on by one block): compared
// as the block is generated, as the tool's read-back does, so that data as
// written costs no stored block; only a chunk that differs is generated into
// `pattern` and classified with classify_chunk.
void check_chunk(scan_summary &summary, const unsigned char *data, unsigned char *pattern,
		 std::size_t length, std::uint64_t offset);

// Reads `bytes` bytes of `fd` from offset 0 in chunks of CHUNK_BYTES into
// `buffer`, regenerates the stream into `pattern` alongside (both buffers
// CHUNK_BYTES, aligned for direct I/O) and classifies everything read.
// A chunk whose read fails is read again block by block, and the blocks
// that still fail are unreadable. With `progress`, a line of progress on
// standard error is rewritten about once a second. Returns 0, or -1 when the
// file ended before `bytes`; the summary then covers what was read.
int scan_file(int fd, std::uint64_t bytes, unsigned char *pattern, unsigned char *buffer,
	      bool progress, scan_summary &summary);
