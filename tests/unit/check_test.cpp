// The checker's classes of a block, its ranges and its capacity estimate.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "fill_verify_check/capacity.h"
#include "fill_verify_check/classify.h"
#include "fill_verify_check/scan.h"
#include "lib/stream_index.h"

namespace
{

// Builds blocks of the test-file stream, damages or relocates them, and checks how they are
// classed, how classed bytes join into ranges, and what capacity is estimated from those ranges.
// The block tests run real bytes through classify_block or classify_chunk against the stream
// expected at the same offset. The capacity tests skip the bytes and feed verdicts straight to
// add_bytes, counting in whole blocks, so a layout of 100 blocks needs no data. Both routes call
// finish_ranges before the summary is read.
constexpr std::uint64_t BLOCK = CHECK_BLOCK_BYTES;
// A source within a block: where a short write leaves a seam.
constexpr std::uint64_t SEAM = 6216; // word 777

// `length` bytes of a correct test file from file offset `offset` (a multiple
// of 8): words w[offset / 8 + 1], ..., least significant byte first.
std::vector<unsigned char> stream_bytes(std::uint64_t offset, std::size_t length)
{
	std::vector<unsigned char> bytes(length);
	// The + 1 skips w[0], which no file holds: offset 0 starts at w[1], and SEAM, 6216, starts at
	// w[778]. The division drops a remainder, so an offset that is not a multiple of 8 would give
	// the bytes from the start of its word instead.
	std::uint64_t word = stream_word(offset / 8 + 1);
	for (std::size_t at = 0; at < length; at += 8) {
		// The second bound cuts the last word when the length is not a multiple of 8: 100 bytes
		// are 12 whole words and the low 4 bytes of the 13th.
		for (std::size_t i = 0; i < 8 && at + i < length; i++)
			bytes[at + i] = static_cast<unsigned char>(word >> (8 * i));
		word = word * 6364136223846793005ULL + 1442695041ULL;
	}
	return bytes;
}

// `offset` is where the block is read, not where its data came from; that is `source`, which the
// test compares only for ok and misplaced blocks. In the blank and corrupt rows it is a filler 0.
struct block_case {
	const char *name;
	std::vector<unsigned char> data;
	std::uint64_t offset;
	block_class kind;
	std::uint64_t source;
};

// Takes the vector by value, so the caller's bytes stay as they were. The exclusive or changes
// exactly one bit, so the result differs from the input whatever the byte held. `at` must be below
// the size.
std::vector<unsigned char> flipped(std::vector<unsigned char> bytes, std::size_t at)
{
	bytes[at] ^= 0x10;
	return bytes;
}

// Each case is a block read at `offset`, compared with the stream there.
std::vector<block_case> block_cases()
{
	// A read offset other than 0 makes the stream from offset 0 a misplaced block here, with an
	// earlier source.
	const std::uint64_t at = 8 * BLOCK;
	std::vector<unsigned char> half_blank = stream_bytes(at, BLOCK);
	// The first half still matches the stream, so this block is neither wholly as written nor
	// wholly blank, and the table expects corrupt.
	std::memset(half_blank.data() + BLOCK / 2, 0, BLOCK / 2);
	std::vector<unsigned char> random_bytes(BLOCK);
	std::uint64_t state = 1;
	for (auto &byte : random_bytes) {
		state = state * 2862933555777941757ULL + 3037000493ULL;
		// Takes the top byte of the state, because the low bits of such a generator repeat with
		// short periods.
		byte = static_cast<unsigned char>(state >> 56);
	}
	// w[0], w[1], ...: the start value is never written to a file.
	std::vector<unsigned char> from_start_value(BLOCK);
	std::uint64_t word = stream_word(0);
	for (std::size_t i = 0; i < BLOCK; i++) {
		// Steps to the next word at bytes 8, 16 and so on, but not at byte 0, so the block opens
		// with w[0] itself. From byte 8 on it equals the stream from offset 0, which means that
		// only its first word rules out a source.
		if (i % 8 == 0 && i > 0)
			word = word * 6364136223846793005ULL + 1442695041ULL;
		from_start_value[i] = static_cast<unsigned char>(word >> (8 * (i % 8)));
	}

	return {
	    {"as written", stream_bytes(at, BLOCK), at, block_class::ok, at},
	    {"as written at offset 0", stream_bytes(0, BLOCK), 0, block_class::ok, 0},
	    {"zeros", std::vector<unsigned char>(BLOCK, 0), at, block_class::blank, 0},
	    {"0xff", std::vector<unsigned char>(BLOCK, 0xff), at, block_class::blank, 0},
	    {"a later block", stream_bytes(40 * BLOCK, BLOCK), at, block_class::misplaced,
	     40 * BLOCK},
	    {"an earlier block", stream_bytes(0, BLOCK), at, block_class::misplaced, 0},
	    {"a seam: words from a source not on a block boundary", stream_bytes(SEAM, BLOCK), at,
	     block_class::misplaced, SEAM},
	    {"from past 4 TiB", stream_bytes(std::uint64_t{1} << 42, BLOCK), at,
	     block_class::misplaced, std::uint64_t{1} << 42},
	    {"one bit flipped in the first word", flipped(stream_bytes(at, BLOCK), 3), at,
	     block_class::corrupt, 0},
	    {"one bit flipped in the last word", flipped(stream_bytes(at, BLOCK), BLOCK - 1), at,
	     block_class::corrupt, 0},
	    {"a misplaced block with one bit flipped", flipped(stream_bytes(0, BLOCK), 2000), at,
	     block_class::corrupt, 0},
	    {"half zeros", half_blank, at, block_class::corrupt, 0},
	    {"other data", random_bytes, at, block_class::corrupt, 0},
	    {"the words from the start value on", from_start_value, at, block_class::corrupt, 0},
	    {"a short last block as written", stream_bytes(at, 100), at, block_class::ok, at},
	    {"a short last block from elsewhere", stream_bytes(0, 100), at, block_class::misplaced,
	     0},
	    {"a short last block, its cut word wrong", flipped(stream_bytes(0, 100), 99), at,
	     block_class::corrupt, 0},
	    {"a last block of fewer than 8 bytes, wrong", {1, 2, 3}, at, block_class::corrupt, 0},
	};
}

TEST(ClassifyBlock, TableOfBlocks)
{
	for (const block_case &c : block_cases()) {
		// The expected bytes are those of the read offset and have the length of the case, so the
		// short blocks are compared over 100 or 3 bytes.
		std::vector<unsigned char> expected = stream_bytes(c.offset, c.data.size());
		block_verdict verdict =
		    classify_block(c.data.data(), expected.data(), c.data.size(), c.offset);
		// The std::string makes this a comparison of text rather than of pointers, and a failure
		// prints the class names.
		EXPECT_EQ(class_name(verdict.kind), std::string(class_name(c.kind))) << c.name;
		if (c.kind == block_class::misplaced || c.kind == block_class::ok) {
			EXPECT_EQ(verdict.source, c.source) << c.name;
		}
	}
}

// A chunk of 16 blocks read at `offset`, with `damage` applied, classified
// as the scan does.
scan_summary classified_chunk(std::uint64_t offset,
			      void (*damage)(std::vector<unsigned char> &, std::uint64_t))
{
	std::vector<unsigned char> expected = stream_bytes(offset, 16 * BLOCK);
	// The damage goes into a copy, so `expected` remains the undamaged stream. `damage` is a plain
	// function pointer, so the lambdas passed in cannot capture; they get the offset as an
	// argument.
	std::vector<unsigned char> data = expected;
	damage(data, offset);
	scan_summary summary;
	classify_chunk(summary, data.data(), expected.data(), data.size(), offset);
	finish_ranges(summary);
	return summary;
}

TEST(ClassifyChunk, DataAsWrittenIsOneOkRange)
{
	scan_summary summary =
	    classified_chunk(BLOCK * 32, [](std::vector<unsigned char> &, std::uint64_t) {});
	ASSERT_EQ(summary.ranges.size(), 1U);
	EXPECT_EQ(summary.ranges[0].kind, block_class::ok);
	EXPECT_EQ(summary.ranges[0].offset, BLOCK * 32);
	EXPECT_EQ(summary.ranges[0].length, 16 * BLOCK);
	EXPECT_EQ(summary.bytes_checked, 16 * BLOCK);
}

TEST(ClassifyChunk, DamagedBlocksMakeTheirOwnRanges)
{
	// Blocks 2-3 zeroed, blocks 5-7 from offset 0, block 9 with a bit flipped.
	scan_summary summary =
	    classified_chunk(BLOCK * 32, [](std::vector<unsigned char> &data, std::uint64_t) {
		    // Positions in `data` count from the start of the chunk, while the ranges checked
		    // below carry file offsets, 32 blocks higher.
		    std::memset(data.data() + 2 * BLOCK, 0, 2 * BLOCK);
		    // The three blocks are consecutive in the stream, so their sources are 0, 1 and 2
		    // blocks. They advance in step with the offsets, and one range with source 0 is
		    // expected for all three.
		    std::vector<unsigned char> moved = stream_bytes(0, 3 * BLOCK);
		    std::memcpy(data.data() + 5 * BLOCK, moved.data(), moved.size());
		    data[9 * BLOCK + 17] ^= 1;
	    });
	struct expected_range {
		block_class kind;
		std::uint64_t offset, length, source;
	};
	const std::uint64_t base = BLOCK * 32;
	const expected_range expected[] = {
	    {block_class::ok, base, 2 * BLOCK, base},
	    {block_class::blank, base + 2 * BLOCK, 2 * BLOCK, 0},
	    {block_class::ok, base + 4 * BLOCK, BLOCK, base + 4 * BLOCK},
	    {block_class::misplaced, base + 5 * BLOCK, 3 * BLOCK, 0},
	    {block_class::ok, base + 8 * BLOCK, BLOCK, base + 8 * BLOCK},
	    {block_class::corrupt, base + 9 * BLOCK, BLOCK, 0},
	    {block_class::ok, base + 10 * BLOCK, 6 * BLOCK, base + 10 * BLOCK},
	};
	// An assertion that ends the test on failure, since the loop below would otherwise index past
	// the end of a shorter list of ranges.
	ASSERT_EQ(summary.ranges.size(), std::size(expected));
	for (std::size_t i = 0; i < std::size(expected); i++) {
		EXPECT_EQ(summary.ranges[i].kind, expected[i].kind) << "range " << i;
		EXPECT_EQ(summary.ranges[i].offset, expected[i].offset) << "range " << i;
		EXPECT_EQ(summary.ranges[i].length, expected[i].length) << "range " << i;
		EXPECT_EQ(summary.ranges[i].source, expected[i].source) << "range " << i;
	}
	// The ok ranges add up to 2 + 1 + 1 + 6 = 10 blocks; with 3 misplaced, 2 blank and 1 corrupt,
	// all 16 are accounted for.
	EXPECT_EQ(summary.class_bytes[static_cast<int>(block_class::ok)], 10 * BLOCK);
	EXPECT_EQ(summary.class_bytes[static_cast<int>(block_class::misplaced)], 3 * BLOCK);
	EXPECT_EQ(summary.class_bytes[static_cast<int>(block_class::blank)], 2 * BLOCK);
	EXPECT_EQ(summary.class_bytes[static_cast<int>(block_class::corrupt)], BLOCK);
}

TEST(ClassifyChunk, MisplacedBlocksWhoseSourcesDoNotFollowOnAreSeparateRanges)
{
	// Blocks 0 and 1 both hold the block from offset 0.
	scan_summary summary =
	    classified_chunk(BLOCK * 32, [](std::vector<unsigned char> &data, std::uint64_t) {
		    std::vector<unsigned char> moved = stream_bytes(0, BLOCK);
		    std::memcpy(data.data(), moved.data(), BLOCK);
		    std::memcpy(data.data() + BLOCK, moved.data(), BLOCK);
	    });
	// To continue the first range, block 1 would need source BLOCK, but it has 0 again. The third
	// range is the untouched blocks 2 to 15.
	ASSERT_EQ(summary.ranges.size(), 3U);
	EXPECT_EQ(summary.ranges[0].source, 0U);
	EXPECT_EQ(summary.ranges[1].source, 0U);
	EXPECT_EQ(summary.ranges[1].offset, BLOCK * 33);
}

// The summary of a file written from 0 to `written` blocks on storage that
// keeps `real` blocks, read for `read` blocks: the block at p holds the last
// write to p + k * real. With `blank_every`, every so many blocks reads blank
// instead.
scan_summary wrapped(std::uint64_t written, std::uint64_t real, std::uint64_t read,
		     std::uint64_t blank_every = 0)
{
	scan_summary summary;
	for (std::uint64_t p = 0; p < read; p++) {
		// The division counts the whole laps that still fit after p. With 100 written and 30 real,
		// block 0 gives 99 / 30 = 3 laps and holds block 90, block 10 gives 2 and holds block 70,
		// and block 70 gives 0 and holds itself. `real` must not be 0 and `read` must not exceed
		// `written`, or the unsigned subtraction wraps.
		std::uint64_t last = p + (written - 1 - p) / real * real;
		block_verdict verdict = {last == p ? block_class::ok : block_class::misplaced,
					 last * BLOCK};
		// With 7, blocks 6, 13, 20 and so on read blank, whatever the wrap had left in them.
		if (blank_every != 0 && p % blank_every == blank_every - 1)
			verdict = {block_class::blank, 0};
		add_bytes(summary, p * BLOCK, BLOCK, verdict);
	}
	finish_ranges(summary);
	return summary;
}

// The summary of ranges given as (class, offset, length, source) in blocks.
struct range_row {
	block_class kind;
	std::uint64_t offset, length, source;
};
// Rows are added in the order given, and the tables below list them by rising offset without gaps.
// A row's source is that of its first block.
scan_summary summary_of(std::initializer_list<range_row> rows)
{
	scan_summary summary;
	for (const range_row &row : rows)
		add_bytes(summary, row.offset * BLOCK, row.length * BLOCK,
			  {row.kind, row.source * BLOCK});
	finish_ranges(summary);
	return summary;
}

TEST(Capacity, OneWrapReadToItsLastLapGivesItsSize)
{
	struct wrap_case {
		std::uint64_t written, real, read;
	};
	const wrap_case cases[] = {
	    {100, 30, 100},               // three laps and a part
	    {100, 60, 100},               // less than two laps
	    {100, 50, 100},               // exactly two laps
	    {100, 99, 100},               // one block over
	    {1000, 7, 1000}, {16, 1, 16}, // 1 of 16: every distance from 1 to 15
	};
	for (const wrap_case &c : cases) {
		// The second argument says whether the whole target was read; it is true for these rows,
		// which read as many blocks as were written.
		capacity_estimate estimate =
		    estimate_capacity(wrapped(c.written, c.real, c.read), c.read == c.written);
		EXPECT_EQ(estimate.capacity, c.real * BLOCK)
		    << c.written << " blocks written, " << c.real << " real, " << c.read << " read";
		EXPECT_EQ(estimate.kind, fake_kind::wraparound);
	}
	EXPECT_EQ(estimate_capacity(wrapped(100, 30, 100, 7), true).capacity, 30 * BLOCK)
	    << "blank blocks among the wrapped ones";
	// The same layout as wrapped(100, 30, 100), except that blocks 40 to 69, which would hold data
	// from 30 blocks further on, are blank.
	EXPECT_EQ(estimate_capacity(summary_of({{block_class::misplaced, 0, 10, 90},
						{block_class::misplaced, 10, 30, 70},
						{block_class::blank, 40, 30, 0},
						{block_class::ok, 70, 30, 70}}),
				    true)
		      .capacity,
		  30 * BLOCK)
	    << "the lap one R away blank: distances of 60 and 90 blocks, 30 their divisor";
}

// Each row resembles a wrap or dropped writes but lacks something needed to prove a size, so the
// estimate must be 0 with kind none rather than a guess.
TEST(Capacity, NoEstimateWithoutProof)
{
	struct no_estimate_case {
		const char *why;
		scan_summary summary;
		bool whole_target;
	};
	const block_class OK = block_class::ok;
	const block_class MISPLACED = block_class::misplaced;
	const block_class BLANK = block_class::blank;
	const block_class CORRUPT = block_class::corrupt;
	// In the copy row the distance is 50 - 10 = 40 blocks. On storage of 40 blocks, blocks 40 to
	// 49 would have overwritten 0 to 9 before block 50 reached 10, yet 0 to 9 are still ok. In the
	// row with distances 30 and 45 the common divisor is 15, which must not be reported either.
	const no_estimate_case cases[] = {
	    {"no wrap: all ok", wrapped(100, 100, 100), true},
	    {"only the first lap read: its distance is 15 laps, not one", wrapped(16, 1, 1), false},
	    {"only the start read, before the last lap", wrapped(100, 30, 64), false},
	    {"a piece cut from the middle of a clean file", summary_of({{MISPLACED, 0, 4, 6}}),
	     true},
	    {"a copy: data before the copy's offset + distance is still as written",
	     summary_of({{OK, 0, 10, 0}, {MISPLACED, 10, 1, 50}, {OK, 11, 89, 11}}), true},
	    {"a source before its offset", summary_of({{OK, 0, 60, 0}, {MISPLACED, 60, 1, 0}}),
	     true},
	    {"distances 30 and 45 blocks",
	     summary_of({{MISPLACED, 0, 1, 30}, {MISPLACED, 1, 1, 46}, {OK, 2, 48, 2}}), true},
	    {"a sliver: one misplaced block where a wrap predicts 90",
	     summary_of({{MISPLACED, 0, 1, 90}, {BLANK, 1, 89, 0}, {OK, 90, 10, 90}}), true},
	    {"blank only", summary_of({{BLANK, 0, 1, 0}}), true},
	    {"ok, then blank, but only part of the target read",
	     summary_of({{OK, 0, 30, 0}, {BLANK, 30, 70, 0}}), false},
	    {"ok, blank, then ok again: a hole, not a capacity",
	     summary_of({{OK, 0, 30, 0}, {BLANK, 30, 10, 0}, {OK, 40, 60, 40}}), true},
	    {"ok, then corrupt: damage, not dropped writes",
	     summary_of({{OK, 0, 30, 0}, {CORRUPT, 30, 70, 0}}), true},
	    {"blank from offset 0", summary_of({{BLANK, 0, 30, 0}, {OK, 30, 70, 30}}), true},
	};
	for (const no_estimate_case &c : cases) {
		capacity_estimate estimate = estimate_capacity(c.summary, c.whole_target);
		EXPECT_EQ(estimate.capacity, 0U) << c.why;
		EXPECT_EQ(estimate.kind, fake_kind::none) << c.why;
	}
}

// Here the size is the end of the ok run that starts at offset 0, given that nothing but blank or
// unreadable blocks follows up to the end.
TEST(Capacity, WritesDroppedPastTheRealSizeGiveIt)
{
	const block_class OK = block_class::ok;
	struct limbo_case {
		scan_summary summary;
		std::uint64_t capacity;
	};
	// The first row is the layout that gives no estimate above when only part of the target was
	// read; here the whole target counts as read, and it gives 30. The last row mixes blank and
	// unreadable ranges after a single ok block and must still give 1.
	const limbo_case cases[] = {
	    {summary_of({{OK, 0, 30, 0}, {block_class::blank, 30, 70, 0}}), 30},
	    {summary_of({{OK, 0, 30, 0}, {block_class::unreadable, 30, 70, 0}}), 30},
	    {summary_of({{OK, 0, 1, 0},
			 {block_class::blank, 1, 5, 0},
			 {block_class::unreadable, 6, 1, 0},
			 {block_class::blank, 7, 3, 0}}),
	     1},
	};
	for (const limbo_case &c : cases) {
		capacity_estimate estimate = estimate_capacity(c.summary, true);
		EXPECT_EQ(estimate.capacity, c.capacity * BLOCK);
		EXPECT_EQ(estimate.kind, fake_kind::limbo);
	}
}

} // namespace
