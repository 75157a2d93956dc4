// The capacity search against simulated drives: wraps (a power of two and
// not, and within the last MiB), lost writes past an offset, a chain of
// both, drive-side caches, a genuine drive, reads or writes that fail, a
// drive that already holds the stream and takes no writes, a journal that
// fills up; each must give the exact usable size and kind, the same on a
// second run, and leave every block as it was.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <list>
#include <map>
#include <unordered_map>
#include <vector>

#include "cost_model.h"
#include "fill_verify_probe/probe.h"
#include "fill_verify_probe/stream_block.h"

namespace
{

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1048576;
constexpr std::uint64_t BLOCK = 4096;
constexpr std::uint64_t NONE = UINT64_MAX;

// A simulated drive of `claimed` bytes. A write at logical offset o lands at
// o mod wrap; it is lost when o >= limbo or when it lands at or past lose;
// the last `cache` bytes written are kept by logical block and served to
// reads first. What was never written reads as a fill of its own for each
// place, so that restoring is checked against it (with `stale`, as
// fill_verify's stream). Reads fail at and past `read_fail` and of the
// block at `read_eio`; the block at `flip` reads back with one bit changed,
// and the one at `flip_once` so on its first read after `armed` is set;
// writes fail, storing nothing, at and past `write_fail`. The undo log
// fails once it would keep more than `log_room` bytes.
struct fake_drive {
	std::uint64_t claimed = 0;
	std::uint64_t wrap = NONE;
	std::uint64_t limbo = NONE;
	std::uint64_t lose = NONE;
	std::uint64_t cache = 0;
	bool stale = false;
	std::uint64_t read_fail = NONE;
	std::uint64_t read_eio = NONE;
	std::uint64_t flip = NONE;
	std::uint64_t flip_once = NONE;
	bool armed = false;
	std::uint64_t write_fail = NONE;
	std::uint64_t log_room = NONE;
	std::uint64_t log_bytes = 0;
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
	else if (drive.stale)
		fill_stream_at(to, BLOCK, place, 0);
	else
		own_fill(place, to);
}

int sim_read(void *context, std::uint64_t offset, unsigned char *data, std::size_t length)
{
	auto &drive = *static_cast<fake_drive *>(context);
	if (offset + length > drive.read_fail ||
	    (drive.read_eio >= offset && drive.read_eio < offset + length)) {
		errno = EIO;
		return -1;
	}
	for (std::uint64_t at = 0; at < length; at += BLOCK) {
		std::uint64_t logical = offset + at;
		auto hit = drive.cache_index.find(logical);
		if (hit != drive.cache_index.end())
			std::memcpy(data + at, hit->second->second.data(), BLOCK);
		else if (logical >= drive.limbo && !drive.stale)
			std::memset(data + at, 0, BLOCK);
		else
			read_place(drive, drive.wrap == NONE ? logical : logical % drive.wrap,
				   data + at);
		if (logical == drive.flip)
			data[at + 100] ^= 0x10;
		if (logical == drive.flip_once && drive.armed) {
			data[at + 7] ^= 0x01;
			drive.armed = false;
		}
	}
	return 0;
}

int sim_write(void *context, std::uint64_t offset, const unsigned char *data, std::size_t length)
{
	auto &drive = *static_cast<fake_drive *>(context);
	if (!drive.committed)
		drive.writes_before_commit++;
	if (offset + length > drive.write_fail) {
		errno = ENOSPC;
		return -1;
	}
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

int sim_sync(void *context)
{
	(void)context;
	return 0;
}

int sim_keep(void *context, std::uint64_t offset, const unsigned char *data, std::size_t length)
{
	auto &drive = *static_cast<fake_drive *>(context);
	if (drive.log_room != NONE && drive.log_bytes + length > drive.log_room) {
		errno = ENOSPC;
		return -1;
	}
	drive.log_bytes += length;
	drive.saved.emplace_back(offset, std::vector<unsigned char>(data, data + length));
	drive.committed = false;
	return 0;
}

int sim_commit(void *context)
{
	static_cast<fake_drive *>(context)->committed = true;
	return 0;
}

// Writes back through the device given, as the journal does; a write that
// fails leaves the log as it is.
int sim_restore(void *context, const block_device &device, bool &device_failed)
{
	auto &drive = *static_cast<fake_drive *>(context);
	device_failed = false;
	auto put = [&](const std::pair<std::uint64_t, std::vector<unsigned char>> &kept) {
		// A place that still holds its original is left alone.
		std::vector<unsigned char> now(kept.second.size());
		if (device_read(device, kept.first, now.data(), now.size()) == 0 &&
		    now == kept.second)
			return;
		if (device_write(device, kept.first, kept.second.data(), kept.second.size()) != 0)
			device_failed = true;
	};
	if (drive.restore_forward)
		for (const auto &kept : drive.saved)
			put(kept);
	else
		for (auto kept = drive.saved.rbegin(); kept != drive.saved.rend(); ++kept)
			put(*kept);
	if (device_failed) {
		errno = ENOSPC;
		return -1;
	}
	drive.saved.clear();
	drive.log_bytes = 0;
	return 0;
}

// The run's number the simulated probes use.
constexpr std::uint64_t RUN = (1ULL << 62) + 12345;

// A layer over the simulated drive that counts what a cheap stick would
// charge for (cost_model.h).
struct costed_drive {
	fake_drive *drive;
	cost_counters counters;
};

int costed_read(void *context, std::uint64_t offset, unsigned char *data, std::size_t length)
{
	auto *layer = static_cast<costed_drive *>(context);
	cost_account(layer->counters, offset, length, false);
	return sim_read(layer->drive, offset, data, length);
}

int costed_write(void *context, std::uint64_t offset, const unsigned char *data, std::size_t length)
{
	auto *layer = static_cast<costed_drive *>(context);
	cost_account(layer->counters, offset, length, true);
	return sim_write(layer->drive, offset, data, length);
}

probe_setup setup_of(fake_drive &drive, std::uint64_t claimed, costed_drive *costed = nullptr)
{
	if (costed != nullptr)
		return {{costed, costed_read, costed_write, sim_sync},
			{&drive, sim_keep, sim_commit, sim_restore},
			{nullptr, nullptr, nullptr},
			claimed,
			BLOCK,
			RUN};
	return {{&drive, sim_read, sim_write, sim_sync},
		{&drive, sim_keep, sim_commit, sim_restore},
		{nullptr, nullptr, nullptr},
		claimed,
		BLOCK,
		RUN};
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
	// A further fault of the drive, at `at`.
	// (flip_every: as flip, outside every probed block.)
	enum {
		none,
		stale,
		read_fail,
		read_eio,
		flip,
		flip_once,
		flip_every,
		write_fail
	} fault = none;
	std::uint64_t at = 0;
	// The most a probe of it may write, the most writes that do not
	// continue the last one, and the most seconds, as a cheap stick charges
	// them (cost_model.h): the search's route is deterministic.
	std::uint64_t most_written = 0;
	std::uint64_t most_scattered_writes = 0;
	double most_seconds = 0;
	// The cache bound, where not LIMITS' own.
	std::uint64_t push = 0;
};

// The search at a smaller scale, so that a case runs in a moment: a 4 MiB
// window and stride (at most 64 first-round blocks), rounds of 1 MiB and a
// push of 16 MiB, on drives that claim 256 MiB. The caches hold 8 MiB, far
// more than the blocks probed, less than the push.
constexpr probe_limits LIMITS = {4 * MIB, 64, MIB, 16 * MIB};
constexpr std::uint64_t CLAIMED = 256 * MIB;
constexpr std::uint64_t ODD_WRAP = 100 * MIB + 3 * BLOCK;
constexpr std::uint64_t ODD_LIMBO = 150 * MIB + 5 * BLOCK;
constexpr std::uint64_t ODD_TRUNC = 48 * MIB + 3 * BLOCK;
const fake_case cases[] = {
    {"genuine", CLAIMED, NONE, NONE, NONE, 0, drive_kind::genuine, CLAIMED, fake_case::none, 0,
     17744 * KIB, 141, 3.8},
    {"genuine behind a cache", CLAIMED, NONE, NONE, NONE, 8 * MIB, drive_kind::genuine, CLAIMED,
     fake_case::none, 0, 17744 * KIB, 141, 3.8},
    {"wrap at a power of two", CLAIMED, 128 * MIB, NONE, NONE, 0, drive_kind::wraparound, 128 * MIB,
     fake_case::none, 0, 632 * KIB, 126, 0.8},
    {"wrap at a power of two behind a cache", CLAIMED, 128 * MIB, NONE, NONE, 8 * MIB,
     drive_kind::wraparound, 128 * MIB, fake_case::none, 0, 14072 * KIB, 130, 3.2},
    {"wrap not a power of two", CLAIMED, ODD_WRAP, NONE, NONE, 0, drive_kind::wraparound, ODD_WRAP,
     fake_case::none, 0, 756 * KIB, 158, 0.9},
    {"wrap behind a cache", CLAIMED, ODD_WRAP, NONE, NONE, 8 * MIB, drive_kind::wraparound,
     ODD_WRAP, fake_case::none, 0, 17828 * KIB, 162, 3.9},
    // Every first-round block lands on the window's first block, and the
    // cache still holds the originals written back to them.
    {"wrap at the stride behind a cache", CLAIMED, 4 * MIB, NONE, NONE, 8 * MIB,
     drive_kind::wraparound, 4 * MIB, fake_case::none, 0, 13800 * KIB, 96, 3.1},
    {"limbo", CLAIMED, NONE, ODD_LIMBO, NONE, 0, drive_kind::limbo, ODD_LIMBO, fake_case::none, 0,
     544 * KIB, 121, 0.8},
    {"limbo behind a cache", CLAIMED, NONE, ODD_LIMBO, NONE, 8 * MIB, drive_kind::limbo, ODD_LIMBO,
     fake_case::none, 0, 32748 * KIB, 208, 6.5},
    {"limbo just above a probed block", CLAIMED, NONE, 129 * MIB + BLOCK, NONE, 0,
     drive_kind::limbo, 129 * MIB + BLOCK, fake_case::none, 0, 516 * KIB, 114, 0.7},
    {"chain", CLAIMED, 192 * MIB, NONE, 150 * MIB + 7 * BLOCK, 0, drive_kind::chain,
     150 * MIB + 7 * BLOCK, fake_case::none, 0, 556 * KIB, 123, 0.8},
    {"chain lost just below the wrap behind a cache", CLAIMED, 192 * MIB, NONE, 192 * MIB - BLOCK,
     8 * MIB, drive_kind::chain, 192 * MIB - BLOCK, fake_case::none, 0, 22960 * KIB, 154, 4.7},
    {"nothing kept past the first MiB", CLAIMED, NONE, FIRST_WRITABLE, NONE, 0, drive_kind::damaged,
     FIRST_WRITABLE, fake_case::none, 0, 384 * KIB, 81, 0.6},
    // The last block lands in the first MiB, which is read, never written.
    {"wrap within the last MiB of 1 GiB and 512 KiB", 1024 * MIB + 512 * 1024, 1024 * MIB, NONE,
     NONE, 0, drive_kind::wraparound, 1024 * MIB, fake_case::none, 0, 17836 * KIB, 161, 4.7},
    {"wrap 512 KiB below the end of 8 GiB", 8192 * MIB, 8192 * MIB - 512 * 1024, NONE, NONE, 0,
     drive_kind::wraparound, 8192 * MIB - 512 * 1024, fake_case::none, 0, 17860 * KIB, 166, 12.6},
    // A card that takes no writes and holds fill_verify's stream already.
    {"stale stream, every write dropped", CLAIMED, NONE, 0, NONE, 0, drive_kind::damaged,
     FIRST_WRITABLE, fake_case::stale, 0, 384 * KIB, 81, 0.6},
    // Each block is judged by its own read or write.
    {"reads fail past an offset", CLAIMED, NONE, NONE, NONE, 0, drive_kind::limbo, ODD_TRUNC,
     fake_case::read_fail, ODD_TRUNC, 17324 * KIB, 36, 3.5},
    {"writes fail past an offset", CLAIMED, NONE, NONE, NONE, 0, drive_kind::limbo, ODD_TRUNC,
     fake_case::write_fail, ODD_TRUNC, 17576 * KIB, 98, 3.7},
    {"a probed block reads back with a bit flipped", CLAIMED, NONE, NONE, NONE, 0,
     drive_kind::damaged, 33 * MIB, fake_case::flip, 33 * MIB, 17828 * KIB, 161, 3.9},
    {"a probed block cannot be read", CLAIMED, NONE, NONE, NONE, 0, drive_kind::damaged, 33 * MIB,
     fake_case::read_eio, 33 * MIB, 17820 * KIB, 159, 3.9},
    // A byte outside every probed block that reads wrong once in each
    // probe: where the push passes, it is left as it is.
    {"a byte outside the probed blocks misread once", CLAIMED, NONE, NONE, NONE, 0,
     drive_kind::genuine, CLAIMED, fake_case::flip_once, 7 * MIB, 17744 * KIB, 142, 3.8},
    {"a byte outside the probed blocks misread every time", CLAIMED, NONE, NONE, NONE, 0,
     drive_kind::genuine, CLAIMED, fake_case::flip_every, 7 * MIB, 17748 * KIB, 143, 3.8},
    // The 100 MiB and 4 KiB wrap under 128 GiB: every probed block lands
    // in the window.
    {"100 MiB and a block under 128 GiB", 128 * 1024 * MIB, 100 * MIB + BLOCK, NONE, NONE, 0,
     drive_kind::wraparound, 100 * MIB + BLOCK, fake_case::none, 0, 800 * KIB, 168, 72.5},
    // A cache of a quarter of what the drive keeps.
    {"limbo behind a cache of a quarter of it", CLAIMED, NONE, 48 * MIB + 3 * BLOCK, NONE, 12 * MIB,
     drive_kind::limbo, 48 * MIB + 3 * BLOCK, fake_case::none, 0, 44676 * KIB, 221, 8.5},
    // A cache just above the default bound, with the bound set above it.
    {"limbo behind a cache above the default bound", CLAIMED, NONE, 48 * MIB + 3 * BLOCK, NONE,
     17 * MIB, drive_kind::limbo, 48 * MIB + 3 * BLOCK, fake_case::none, 0, 57916 * KIB, 224, 10.7,
     18 * MIB},
    // A probed block the drive reads back changed, whatever its cache
    // holds, shows nothing of the cache that hides the limbo below it.
    {"limbo behind a cache, a probed block above it read back changed", CLAIMED, NONE, ODD_LIMBO,
     NONE, 8 * MIB, drive_kind::limbo, ODD_LIMBO, fake_case::flip, 201 * MIB, 32120 * KIB, 218,
     6.5},
    {"wrap behind a cache above the default bound", CLAIMED, 64 * MIB, NONE, NONE, 17 * MIB,
     drive_kind::wraparound, 64 * MIB, fake_case::none, 0, 19776 * KIB, 112, 4.1, 18 * MIB},
};

class ProbeSearch : public testing::TestWithParam<fake_case>
{
};

// Two probes of the same drive, one after the other: each gives the same
// exact answer within the case's costs and leaves every block as it was, so
// the second finds the drive as the first found it.
TEST_P(ProbeSearch, FindsTheExactUsableSizeAndLeavesEveryBlockAsItWas)
{
	const fake_case &c = GetParam();
	fake_drive drive;
	drive.claimed = c.claimed;
	drive.wrap = c.wrap;
	drive.limbo = c.limbo;
	drive.lose = c.lose;
	drive.cache = c.cache;
	drive.stale = c.fault == fake_case::stale;
	if (c.fault == fake_case::read_fail)
		drive.read_fail = c.at;
	else if (c.fault == fake_case::read_eio)
		drive.read_eio = c.at;
	else if (c.fault == fake_case::flip || c.fault == fake_case::flip_every)
		drive.flip = c.at;
	else if (c.fault == fake_case::flip_once)
		drive.flip_once = c.at;
	else if (c.fault == fake_case::write_fail)
		drive.write_fail = c.at;
	probe_limits limits = LIMITS;
	if (c.push != 0)
		limits.push_bytes = c.push;
	for (int run = 0; run < 2; run++) {
		// A block misread once in each probe.
		drive.armed = true;
		probe_result result;
		costed_drive costed = {&drive, {}};
		ASSERT_EQ(probe_drive(setup_of(drive, c.claimed, &costed), limits, result), 0)
		    << errno;
		EXPECT_LE(costed.counters.writes.bytes, c.most_written);
		EXPECT_LE(costed.counters.writes.nonsequential, c.most_scattered_writes);
		EXPECT_LE(cost_seconds(costed.counters, cost_model{}), c.most_seconds);
		EXPECT_EQ(result.usable_bytes, c.usable);
		EXPECT_EQ(result.kind, c.kind) << kind_name(result.kind);
		EXPECT_EQ(result.wrap_bytes, c.wrap == NONE ? 0 : c.wrap);
		EXPECT_TRUE(result.restored);
		EXPECT_EQ(result.failure, probe_failure::none);
		// Failed reads and writes are the device's, and counted.
		bool errors = c.fault == fake_case::read_fail || c.fault == fake_case::read_eio ||
			      c.fault == fake_case::write_fail;
		EXPECT_EQ(result.device_errors != 0, errors) << result.device_errors;
		EXPECT_EQ(drive.writes_before_commit, 0);
		// At least one push before every block is asked again, the bound
		// never cut below what the drive has room for; a drive called
		// genuine had the whole bound pushed through it (a fake may have
		// shown that its cache holds less).
		EXPECT_EQ(result.cache_bound_bytes, limits.push_bytes);
		EXPECT_GE(result.pushes, 1);
		if (result.kind == drive_kind::genuine) {
			EXPECT_GE(result.cache_flush_bytes, limits.push_bytes);
		}
		// Every place holds its own fill again, one outside the probed
		// blocks that the drive reads changed too; a probed block that
		// reads back with a bit flipped was kept as it reads (this undo log
		// writes back what it kept, no more).
		for (const auto &place : drive.changed) {
			std::vector<unsigned char> read(BLOCK);
			std::vector<unsigned char> own(BLOCK);
			sim_read(&drive, place.first, read.data(), BLOCK);
			own_fill(place.first, own.data());
			EXPECT_TRUE(c.fault == fake_case::flip && place.first == drive.flip &&
				    read == own)
			    << "the place at " << place.first << " changed";
		}
		// The push wrote no byte misread once, and put back the one the
		// drive misreads every time.
		EXPECT_EQ(result.push_disagreed, c.fault == fake_case::flip_once ? 1U : 0U);
		EXPECT_EQ(result.push_rewrites, c.fault == fake_case::flip_every ? 1U : 0U);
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
	EXPECT_LT(FIRST_WRITABLE + BLOCK, smallest_probed(BLOCK, LIMITS));
	EXPECT_EQ(probe_drive(setup_of(drive, FIRST_WRITABLE + BLOCK), LIMITS, result), -1);
	EXPECT_EQ(errno, ENOSPC);
	EXPECT_EQ(result.failure, probe_failure::too_small);
}

// An undo log that cannot keep a round's originals ends the probe as the
// log's failure, never as blocks lost: nothing of that round was written,
// and what earlier rounds wrote is back.
TEST(ProbeSearch, AFullUndoLogEndsTheProbeAndSaysNothingOfTheDrive)
{
	// In the first round, and in a narrowing round after it.
	for (std::uint64_t room : {3 * BLOCK, 66 * BLOCK}) {
		fake_drive drive;
		drive.claimed = CLAIMED;
		drive.limbo = ODD_LIMBO;
		drive.log_room = room;
		probe_result result;
		errno = 0;
		EXPECT_EQ(probe_drive(setup_of(drive, CLAIMED), LIMITS, result), -1) << room;
		EXPECT_EQ(result.failure, probe_failure::log) << room;
		EXPECT_EQ(result.failure_errno, ENOSPC);
		EXPECT_TRUE(result.restored);
		EXPECT_EQ(drive.writes_before_commit, 0);
		EXPECT_TRUE(drive.changed.empty()) << drive.changed.size() << " places changed";
	}
}

} // namespace
