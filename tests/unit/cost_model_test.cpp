// The stick's cost model: sequences of pieces and what they are counted as,
// and that cutting requests into pieces changes nothing but the piece count.
#include "cost_model.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace
{

// 64 bits wide, so sums such as 1024 * MIB + i * MIB in the tables cannot overflow.
constexpr std::uint64_t MIB = 1048576;

// The arguments of one cost_account call. The order within a vector is the order of arrival, which
// decides what is joined.
struct piece {
	std::uint64_t offset;
	std::uint64_t length;
	bool is_write;
};

constexpr bool W = true;
constexpr bool R = false;

// The counters of one kind: requests, non-sequential, bytes, pieces.
struct kind_expected {
	std::uint64_t requests, nonsequential, bytes, pieces;
};

// Filled in by position: the writes are expected before the reads, although cost_counters holds
// the reads first. The seconds are those of the default model.
struct cost_case {
	const char *name;
	std::vector<piece> pieces;
	kind_expected writes;
	kind_expected reads;
	double seconds;
};

// Starts from fresh counters, so the first piece of each kind that has any bytes is a seek, even
// at offset 0.
cost_counters count(const std::vector<piece> &pieces)
{
	cost_counters counters;
	for (const piece &p : pieces)
		cost_account(counters, p.offset, p.length, p.is_write);
	return counters;
}

// EXPECT rather than ASSERT, so that one wrong counter does not hide the others; `what` names the
// sequence that failed.
void expect_kind(const cost_kind_counters &got, const kind_expected &want, const char *what)
{
	EXPECT_EQ(got.requests, want.requests) << what;
	EXPECT_EQ(got.nonsequential, want.nonsequential) << what;
	EXPECT_EQ(got.bytes, want.bytes) << what;
	EXPECT_EQ(got.pieces, want.pieces) << what;
}

} // namespace

TEST(CostModel, TableOfSequences)
{
	// The seconds are written as MiB over the default speed plus the seeks: 15 MiB written at 15
	// MiB/s is 1 s, and one write seek of 3000 us makes it 1.003.
	const std::vector<cost_case> cases = {
	    {"nothing", {}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0.0},
	    {"one write of 15 MiB at 0: the first write pays the seek",
	     {{0, 15 * MIB, W}},
	     {1, 1, 15 * MIB, 1},
	     {0, 0, 0, 0},
	     1.003},
	    {"a 4 MiB write in four pieces of 1 MiB is one request",
	     {{8 * MIB, MIB, W}, {9 * MIB, MIB, W}, {10 * MIB, MIB, W}, {11 * MIB, MIB, W}},
	     {1, 1, 4 * MIB, 4},
	     {0, 0, 0, 0},
	     4.0 / 15 + 0.003},
	    {"two writes with a gap between them",
	     {{0, MIB, W}, {2 * MIB, MIB, W}},
	     {2, 2, 2 * MIB, 2},
	     {0, 0, 0, 0},
	     2.0 / 15 + 0.006},
	    {"a write back to where the last one started",
	     {{MIB, MIB, W}, {0, MIB, W}},
	     {2, 2, 2 * MIB, 2},
	     {0, 0, 0, 0},
	     2.0 / 15 + 0.006},
	    {"one 4 KiB block per 1 MiB: every write a request and a seek",
	     {{0, 4096, W}, {MIB, 4096, W}, {2 * MIB, 4096, W}},
	     {3, 3, 3 * 4096, 3},
	     {0, 0, 0, 0},
	     3.0 * 4096 / (15 * MIB) + 0.009},
	    {"a write that continues the last write after a read: a request, not a seek",
	     {{0, MIB, W}, {5 * MIB, MIB, R}, {MIB, MIB, W}},
	     {2, 1, 2 * MIB, 2},
	     {1, 1, MIB, 1},
	     2.0 / 15 + 0.003 + 1.0 / 30 + 0.0003},
	    {"a read that continues the last read after a write",
	     {{0, MIB, R}, {0, MIB, W}, {MIB, MIB, R}},
	     {1, 1, MIB, 1},
	     {2, 1, 2 * MIB, 2},
	     1.0 / 15 + 0.003 + 2.0 / 30 + 0.0003},
	    {"30 MiB read in 1 MiB pieces from 1 GiB",
	     [] {
		     // Each piece starts where the last one ended, so only the first seeks: 30 MiB at 30
		     // MiB/s plus 300 us is 1.0003 s.
		     std::vector<piece> pieces;
		     for (std::uint64_t i = 0; i < 30; i++)
			     pieces.push_back({1024 * MIB + i * MIB, MIB, R});
		     return pieces;
	     }(),
	     {0, 0, 0, 0},
	     {1, 1, 30 * MIB, 30},
	     1.0003},
	    {"the same block read twice",
	     {{4096, 4096, R}, {4096, 4096, R}},
	     {0, 0, 0, 0},
	     {2, 2, 8192, 2},
	     8192.0 / (30 * MIB) + 0.0006},
	    {"pieces of no bytes count nothing, nor break a request",
	     {{0, MIB, W}, {7 * MIB, 0, R}, {3 * MIB, 0, W}, {MIB, MIB, W}},
	     {1, 1, 2 * MIB, 2},
	     {0, 0, 0, 0},
	     2.0 / 15 + 0.003},
	    {"write, read it back, write on, read on",
	     {{0, 2 * MIB, W}, {0, 2 * MIB, R}, {2 * MIB, MIB, W}, {2 * MIB, MIB, R}},
	     {2, 1, 3 * MIB, 2},
	     {2, 1, 3 * MIB, 2},
	     3.0 / 15 + 0.003 + 3.0 / 30 + 0.0003},
	};
	for (const cost_case &c : cases) {
		cost_counters counters = count(c.pieces);
		expect_kind(counters.writes, c.writes, c.name);
		expect_kind(counters.reads, c.reads, c.name);
		// Near, not equal: the expected sums are worked out in another form than in cost_seconds
		// and may round differently.
		EXPECT_NEAR(cost_seconds(counters, cost_model{}), c.seconds, 1e-9) << c.name;
	}
}

// The model's parameters are the drive's: a slower drive costs more.
TEST(CostModel, ParametersSetTheSeconds)
{
	// The gap before 8 MiB makes the second write a seek too: 3 MiB written with two seeks, 3 MiB
	// read with one.
	cost_counters counters = count({{0, 2 * MIB, W}, {8 * MIB, MIB, W}, {0, 3 * MIB, R}});
	EXPECT_NEAR(cost_seconds(counters, cost_model{}), 3.0 / 15 + 0.006 + 0.1 + 0.0003, 1e-9);
	// In member order: write speed, read speed, write seek, read seek. 3 MiB at 1 MiB/s is 3 s,
	// two seeks of 10 ms are 0.02 s, 3 MiB at 2 MiB/s is 1.5 s, and one read seek is 0.001 s.
	cost_model slow = {MIB, 2 * MIB, 10000, 1000};
	EXPECT_NEAR(cost_seconds(counters, slow), 3.0 + 0.02 + 1.5 + 0.001, 1e-9);
}

// However a sequence of requests is cut into pieces, each piece in order,
// every counter but the piece count and the seconds stay the same.
TEST(CostModel, CuttingChangesOnlyPieces)
{
	// Every length is a multiple of 4096, which the cutting below relies on. The last two writes
	// continue each other, so five writes make four requests.
	const std::vector<piece> requests = {
	    {0, 4 * MIB, W},      {64 * MIB, 4 * MIB, R},        {4 * MIB, 4 * MIB, W},
	    {68 * MIB, 8192, R},  {32 * MIB, 65536, W},          {0, 8 * MIB, R},
	    {32 * MIB, 65536, W}, {(32 * MIB) + 65536, 4096, W},
	};
	cost_counters whole = count(requests);
	// A fixed seed, so that a failing round fails again with the same cuts.
	std::mt19937_64 random(27);
	for (int round = 0; round < 100; round++) {
		std::vector<piece> pieces;
		for (const piece &r : requests) {
			std::uint64_t at = 0;
			while (at < r.length) {
				// The blocks still left, at least one while the loop runs, so the remainder is
				// defined and `take` never passes the request's end. With 8192 bytes left, it is
				// 4096 or 8192.
				std::uint64_t blocks = r.length / 4096 - at / 4096;
				std::uint64_t take = 4096 * (1 + random() % blocks);
				pieces.push_back({r.offset + at, take, r.is_write});
				at += take;
			}
		}
		cost_counters cut = count(pieces);
		for (auto [got, want] :
		     {std::pair{&cut.writes, &whole.writes}, std::pair{&cut.reads, &whole.reads}}) {
			EXPECT_EQ(got->requests, want->requests) << round;
			EXPECT_EQ(got->nonsequential, want->nonsequential) << round;
			EXPECT_EQ(got->bytes, want->bytes) << round;
			// A request may come through a round uncut, so the count can also stay equal.
			EXPECT_GE(got->pieces, want->pieces) << round;
		}
		// Exact equality holds here: both sides do the same arithmetic on the same integers.
		EXPECT_EQ(cost_seconds(cut, cost_model{}), cost_seconds(whole, cost_model{}))
		    << round;
	}
	// Fixed numbers as well, since the rounds only compare the counters with each other. Write
	// seeks: the first write, the jump to 32 MiB, and the return to 32 MiB after that block was
	// written.
	EXPECT_EQ(whole.writes.requests, 4U);
	EXPECT_EQ(whole.writes.nonsequential, 3U);
	EXPECT_EQ(whole.reads.requests, 3U);
	EXPECT_EQ(whole.reads.nonsequential, 2U);
}
