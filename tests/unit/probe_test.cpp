// The capacity search against simulated drives: wraps (a power of two and
// not), lost writes past an offset, a chain of both, drive-side caches, a
// genuine drive; each must give the exact usable size and kind, the same on
// a second run, and leave every block as it was.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <list>
#include <map>
#include <unordered_map>
#include <vector>

#include "fill_verify_probe/probe.h"

namespace
{

constexpr std::uint64_t MIB = 1048576;
constexpr std::uint64_t BLOCK = 4096;
constexpr std::uint64_t NONE = UINT64_MAX;

// A simulated drive of `claimed` bytes. A write at logical offset o lands at
// o mod wrap; it is lost when o >= limbo or when it lands at or past lose;
// the last `cache` bytes written are kept by logical block and served to
// reads first. What was never written reads as a fill of its own for each
// place, so that restoring is checked against it.
struct fake_drive {
	std::uint64_t claimed = 0;
	std::uint64_t wrap = NONE;
	std::uint64_t limbo = NONE;
	std::uint64_t lose = NONE;
	std::uint64_t cache = 0;
	// Places written with something other than their own fill.
	std::map<std::uint64_t, std::vector<unsigned char>> changed;
	std::list<std::pair<std::uint64_t, std::vector<unsigned char>>> cached;
	std::unordered_map<std::uint64_t, decltype(cached)::iterator> cache_index;
	// What save kept since the last restore.
	std::vector<std::pair<std::uint64_t, std::vector<unsigned char>>> saved;
	bool committed = true;
	int writes_before_commit = 0;
	// Restores in forward order instead (to see the checks fail).
	bool restore_forward = false;
};

void own_fill(std::uint64_t place, unsigned char *to)
{
	std::uint64_t x = place * 0x9e3779b97f4a7c15ULL + 1;
	for (std::uint64_t i = 0; i < BLOCK; i += 8) {
		x ^= x >> 31;
		x *= 0xbf58476d1ce4e5b9ULL;
		std::memcpy(to + i, &x, 8);
	}
}

void read_place(const fake_drive &drive, std::uint64_t place, unsigned char *to)
{
	auto found = drive.changed.find(place);
	if (found != drive.changed.end())
		std::memcpy(to, found->second.data(), BLOCK);
	else
		own_fill(place, to);
}

int sim_read(void *context, std::uint64_t offset, unsigned char *data, std::size_t length)
{
	auto &drive = *static_cast<fake_drive *>(context);
	for (std::uint64_t at = 0; at < length; at += BLOCK) {
		std::uint64_t logical = offset + at;
		auto hit = drive.cache_index.find(logical);
		if (hit != drive.cache_index.end())
			std::memcpy(data + at, hit->second->second.data(), BLOCK);
		else if (logical >= drive.limbo)
			std::memset(data + at, 0, BLOCK);
		else
			read_place(drive, drive.wrap == NONE ? logical : logical % drive.wrap,
				   data + at);
	}
	return 0;
}

int sim_write(void *context, std::uint64_t offset, const unsigned char *data, std::size_t length)
{
	auto &drive = *static_cast<fake_drive *>(context);
	if (!drive.committed)
		drive.writes_before_commit++;
	std::vector<unsigned char> fill(BLOCK);
	for (std::uint64_t at = 0; at < length; at += BLOCK) {
		std::uint64_t logical = offset + at;
		std::uint64_t place = drive.wrap == NONE ? logical : logical % drive.wrap;
		if (logical < drive.limbo && place < drive.lose) {
			own_fill(place, fill.data());
			if (std::memcmp(fill.data(), data + at, BLOCK) == 0)
				drive.changed.erase(place);
			else
				drive.changed[place].assign(data + at, data + at + BLOCK);
		}
		if (drive.cache == 0)
			continue;
		auto hit = drive.cache_index.find(logical);
		if (hit != drive.cache_index.end())
			drive.cached.erase(hit->second);
		drive.cached.emplace_front(
		    logical, std::vector<unsigned char>(data + at, data + at + BLOCK));
		drive.cache_index[logical] = drive.cached.begin();
		if (drive.cached.size() > drive.cache / BLOCK) {
			drive.cache_index.erase(drive.cached.back().first);
			drive.cached.pop_back();
		}
	}
	return 0;
}

int sim_save(void *context, std::uint64_t offset, const unsigned char *data, std::size_t length)
{
	auto &drive = *static_cast<fake_drive *>(context);
	drive.saved.emplace_back(offset, std::vector<unsigned char>(data, data + length));
	drive.committed = false;
	return 0;
}

int sim_commit(void *context)
{
	static_cast<fake_drive *>(context)->committed = true;
	return 0;
}

int sim_restore(void *context)
{
	auto &drive = *static_cast<fake_drive *>(context);
	auto put = [&](const std::pair<std::uint64_t, std::vector<unsigned char>> &kept) {
		sim_write(context, kept.first, kept.second.data(), kept.second.size());
	};
	if (drive.restore_forward)
		for (const auto &kept : drive.saved)
			put(kept);
	else
		for (auto kept = drive.saved.rbegin(); kept != drive.saved.rend(); ++kept)
			put(*kept);
	drive.saved.clear();
	return 0;
}

probe_io io_of(fake_drive &drive)
{
	return {&drive, sim_read, sim_write, sim_save, sim_commit, sim_restore, nullptr, nullptr};
}

struct fake_case {
	// cppcheck-suppress unusedStructMember
	const char *name;
	std::uint64_t claimed;
	std::uint64_t wrap;
	std::uint64_t limbo;
	std::uint64_t lose;
	std::uint64_t cache;
	drive_kind kind;
	std::uint64_t usable;
};

// The search at a smaller scale, so that a case runs in a moment: a 4 MiB
// window and stride (at most 64 first-round blocks), rounds of 1 MiB and a
// push of 16 MiB, on drives that claim 256 MiB. The caches hold 8 MiB, far
// more than the blocks probed, less than the push.
constexpr probe_limits LIMITS = {4 * MIB, 64, MIB, 16 * MIB};
constexpr std::uint64_t CLAIMED = 256 * MIB;
constexpr std::uint64_t ODD_WRAP = 100 * MIB + 3 * BLOCK;
constexpr std::uint64_t ODD_LIMBO = 150 * MIB + 5 * BLOCK;
const fake_case cases[] = {
    {"genuine", CLAIMED, NONE, NONE, NONE, 0, drive_kind::genuine, CLAIMED},
    {"genuine behind a cache", CLAIMED, NONE, NONE, NONE, 8 * MIB, drive_kind::genuine, CLAIMED},
    {"wrap at a power of two", CLAIMED, 128 * MIB, NONE, NONE, 0, drive_kind::wraparound,
     128 * MIB},
    {"wrap not a power of two", CLAIMED, ODD_WRAP, NONE, NONE, 0, drive_kind::wraparound, ODD_WRAP},
    {"wrap behind a cache", CLAIMED, ODD_WRAP, NONE, NONE, 8 * MIB, drive_kind::wraparound,
     ODD_WRAP},
    // Every first-round block lands on the window's first block, and the
    // cache still holds the originals written back to them.
    {"wrap at the stride behind a cache", CLAIMED, 4 * MIB, NONE, NONE, 8 * MIB,
     drive_kind::wraparound, 4 * MIB},
    {"limbo", CLAIMED, NONE, ODD_LIMBO, NONE, 0, drive_kind::limbo, ODD_LIMBO},
    {"limbo behind a cache", CLAIMED, NONE, ODD_LIMBO, NONE, 8 * MIB, drive_kind::limbo, ODD_LIMBO},
    {"limbo just above a probed block", CLAIMED, NONE, 129 * MIB + BLOCK, NONE, 0,
     drive_kind::limbo, 129 * MIB + BLOCK},
    {"chain", CLAIMED, 192 * MIB, NONE, 150 * MIB + 7 * BLOCK, 0, drive_kind::chain,
     150 * MIB + 7 * BLOCK},
    {"chain lost just below the wrap behind a cache", CLAIMED, 192 * MIB, NONE, 192 * MIB - BLOCK,
     8 * MIB, drive_kind::chain, 192 * MIB - BLOCK},
    {"nothing kept past the first MiB", CLAIMED, NONE, FIRST_WRITABLE, NONE, 0, drive_kind::damaged,
     FIRST_WRITABLE},
};

class ProbeSearch : public testing::TestWithParam<fake_case>
{
};

TEST_P(ProbeSearch, FindsTheExactUsableSizeAndLeavesEveryBlockAsItWas)
{
	const fake_case &c = GetParam();
	probe_result first;
	for (int run = 0; run < 2; run++) {
		fake_drive drive;
		drive.claimed = c.claimed;
		drive.wrap = c.wrap;
		drive.limbo = c.limbo;
		drive.lose = c.lose;
		drive.cache = c.cache;
		probe_result result;
		ASSERT_EQ(probe_drive(io_of(drive), c.claimed, BLOCK, LIMITS, result), 0) << errno;
		EXPECT_EQ(result.usable_bytes, c.usable);
		EXPECT_EQ(result.kind, c.kind) << kind_name(result.kind);
		EXPECT_EQ(result.wrap_bytes, c.wrap == NONE ? 0 : c.wrap);
		EXPECT_TRUE(result.restored);
		EXPECT_EQ(drive.writes_before_commit, 0);
		// The whole push before every round's read-back.
		EXPECT_GE(result.cache_flush_bytes,
			  LIMITS.push_bytes * static_cast<std::uint64_t>(result.rounds));
		// Every place holds its own fill again.
		EXPECT_TRUE(drive.changed.empty()) << drive.changed.size() << " places changed";
		if (run == 0)
			first = result;
		else
			EXPECT_EQ(result.usable_bytes, first.usable_bytes);
	}
}

INSTANTIATE_TEST_SUITE_P(Fakes, ProbeSearch, testing::ValuesIn(cases),
			 [](const testing::TestParamInfo<fake_case> &param) {
				 std::string name = param.param.name;
				 for (char &ch : name)
					 if (!std::isalnum(static_cast<unsigned char>(ch)))
						 ch = '_';
				 return name;
			 });

TEST(ProbeSearch, RefusesADriveTooSmallToProbe)
{
	fake_drive drive;
	probe_result result;
	errno = 0;
	EXPECT_EQ(probe_drive(io_of(drive), FIRST_WRITABLE + BLOCK, BLOCK, LIMITS, result), -1);
	EXPECT_EQ(errno, ENOSPC);
}

} // namespace
