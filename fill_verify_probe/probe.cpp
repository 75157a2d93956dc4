#include "fill_verify_probe/probe.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <set>
#include <unordered_map>
#include <vector>

#include "fill_verify_probe/stream_block.h"
#include "lib/chunk.h"
#include "lib/hash.h"

namespace
{

// A range a round writes: one block, or a run of neighbours.
struct probe_range {
	std::uint64_t offset;
	std::uint64_t length;
};

// A piece of a range, at most a chunk: its original was read and kept, so it
// may be written.
struct probe_piece {
	std::uint64_t offset;
	std::size_t length;
};

// The search's fixed values and its two buffers.
struct search {
	const probe_setup *setup;
	block_device drive;
	std::uint64_t run;
	std::uint64_t claimed;
	// At most 64 KiB (checked before the search starts).
	std::size_t block;
	std::uint64_t stride;
	std::uint64_t first_probe;
	std::uint64_t push_bytes;
	std::uint64_t round_bytes;
	// Where the next cache push starts.
	std::uint64_t push_at;
	// The most blocks a round spreads over an interval.
	std::uint64_t max_spread;
	// Every range written so far, and each block of them whose write did
	// not fail; all stay written until the search ends.
	std::vector<probe_range> written;
	std::set<std::uint64_t> written_blocks;
	// What the read-backs found of each block written: whether it kept it.
	std::map<std::uint64_t, bool> known;
	// Whether the undo log holds anything to write back.
	bool kept;
	// Whether the drive's cache has hidden a fault: every read-back is then
	// pushed first.
	bool pushed_mode;
	// The cache pages written so far (by the probe's blocks and its
	// pushes); for each block written, their count just before the request
	// of its last write; and their count after the probe's last write of a
	// block.
	std::uint64_t written_pages;
	std::unordered_map<std::uint64_t, std::uint64_t> written_at;
	std::uint64_t last_write_pages;
	// The most the drive has shown its cache can hide (NOT_FOUND: no more
	// than the bound is known): see note_lost. The blocks that showed it,
	// each with the block of this run that it read back as, if any.
	std::uint64_t hides;
	std::map<std::uint64_t, std::uint64_t> shown;
	// The pages written when the window was first read.
	std::uint64_t window_pages;
	// One chunk: what is read, written or compared now; and a second one,
	// for what a push reads back.
	unsigned char *work;
	unsigned char *check;
	// One block, for a third reading.
	unsigned char *third;
	probe_result *result;
};

constexpr std::uint64_t NOT_FOUND = UINT64_MAX;
// The largest page a drive's cache is taken to keep whole.
constexpr std::uint64_t CACHE_PAGE_BYTES = 65536;

// The bytes of the cache pages that `length` bytes at `offset` touch: what
// a write may take of a drive's cache.
std::uint64_t cache_pages(std::uint64_t offset, std::uint64_t length)
{
	if (length == 0)
		return 0;
	return ((offset + length - 1) / CACHE_PAGE_BYTES - offset / CACHE_PAGE_BYTES + 1) *
	       CACHE_PAGE_BYTES;
}

// Notes that the block at `offset`, written and readable, read back lost as
// `data`. Where it holds another block of this run (one a wrap landed on it
// since), or nothing this run wrote (its write did not stay), no cache kept
// it: a cache would have served it as written (a cache hides a fault, it
// does not make one). A drive's cache keeps what was written last (a read
// puts nothing in it that was not written, and may keep a block it reads
// longer), so it holds fewer pages than were written since that block, and
// writing that many after the probe's last write leaves nothing of the
// probe's blocks in it (one page at least). A block that holds its own
// stream with a few bits changed shows nothing: the drive may read it
// changed whatever its cache holds.
void note_lost(search &s, std::uint64_t offset, const unsigned char *data)
{
	std::uint64_t source = stream_source(data, s.block, s.run);
	if (source == offset ||
	    (source == NO_SOURCE && mostly_stream(data, s.block, s.run, s.claimed)))
		return;
	auto found = s.written_at.find(offset);
	if (found == s.written_at.end())
		return;
	s.hides = std::min(s.hides, std::max(CACHE_PAGE_BYTES, s.written_pages - found->second));
	s.shown[offset] = source;
}

bool stopped(const search &s)
{
	const probe_watch &watch = s.setup->watch;
	return watch.stop != nullptr && watch.stop(watch.context);
}

void progress(const search &s, const char *step)
{
	const probe_watch &watch = s.setup->watch;
	if (watch.progress != nullptr)
		watch.progress(watch.context, step);
}

// Notes a failed read or write of the drive at `offset` (errno).
void device_error(search &s, std::uint64_t offset, bool written)
{
	probe_result &result = *s.result;
	if (result.device_errors++ == 0) {
		result.first_error_offset = offset;
		result.first_error = errno;
		result.first_error_written = written;
	}
}

// Ends the search for `failure`, with errno. Returns -1.
int fail(const search &s, probe_failure failure)
{
	s.result->failure = failure;
	s.result->failure_errno = errno;
	return -1;
}

// Reads the `length` bytes at `offset` into `data`; where the read fails,
// each half alone, down to single blocks, so that one bad block does not
// hide its neighbours and a bad stretch costs a few reads. Sets the flags
// of `readable` from `first` on (one a block) and notes each block that
// cannot be read as a device error.
void read_halves(search &s, std::uint64_t offset, unsigned char *data, std::size_t length,
		 std::vector<bool> &readable, std::size_t first)
{
	if (device_read(s.drive, offset, data, length) == 0)
		return;
	if (length == s.block) {
		readable[first] = false;
		device_error(s, offset, false);
		return;
	}
	std::size_t half = length / s.block / 2 * s.block;
	read_halves(s, offset, data, half, readable, first);
	read_halves(s, offset + half, data + half, length - half, readable, first + half / s.block);
}

void read_blocks(search &s, std::uint64_t offset, unsigned char *data, std::size_t length,
		 std::vector<bool> &readable)
{
	readable.assign(length / s.block, true);
	read_halves(s, offset, data, length, readable, 0);
}

// Writes the `length` bytes of `data` at `offset`; where the write fails,
// each half alone, down to single blocks. Appends each block that could not
// be written to `unwritten` and notes it as a device error.
void write_halves(search &s, std::uint64_t offset, const unsigned char *data, std::size_t length,
		  std::vector<std::uint64_t> &unwritten)
{
	if (device_write(s.drive, offset, data, length) == 0)
		return;
	if (length == s.block) {
		unwritten.push_back(offset);
		device_error(s, offset, true);
		return;
	}
	std::size_t half = length / s.block / 2 * s.block;
	write_halves(s, offset + half, data + half, length - half, unwritten);
	write_halves(s, offset, data, half, unwritten);
}

// The length of the piece that starts `at` bytes into a run of `length`:
// at most CHUNK_BYTES, the work buffer's size, so it fits a size_t.
std::size_t piece(std::uint64_t length, std::uint64_t at)
{
	return static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_BYTES, length - at));
}

// Whether `offset` is one of the first round's blocks.
bool first_round_block(const search &s, std::uint64_t offset)
{
	if (offset == s.claimed - s.block)
		return true;
	return offset >= s.first_probe && offset < s.claimed &&
	       (offset - s.first_probe) % s.stride == 0;
}

// Reads the window (the first MiB and the `stride` bytes above it, never
// written) and folds into `wrap` the distance from each of its blocks that
// holds a first-round block of this run to where that block was written.
// No block can hold this run's stream before the run writes it (its number
// is drawn afresh), so what the window held before needs no reading. A
// chunk that cannot be read is left out.
void read_window(search &s, std::uint64_t &wrap)
{
	std::uint64_t window = FIRST_WRITABLE + s.stride;
	for (std::uint64_t at = 0; at < window; at += CHUNK_BYTES) {
		std::size_t length = piece(window, at);
		if (device_read(s.drive, at, s.work, length) != 0)
			continue;
		for (std::size_t in = 0; in < length; in += s.block) {
			std::uint64_t found_at = at + in;
			std::uint64_t source = stream_source(s.work + in, s.block, s.run);
			if (source != NO_SOURCE && source > found_at &&
			    first_round_block(s, source))
				wrap = std::gcd(wrap, source - found_at);
		}
	}
}

// Writes runs of the blocks of `data` (`length` bytes at `at`) on which
// `again`, a second reading, agrees, leaving out each block on which it does
// not: that one was misread once. Then reads what was written back into
// `again`: a block that reads otherwise than it was written, and so once
// more, is one the drive reads changed the same way every time, and is
// written once more as it reads, which stores what it held before (a block
// that reads as written the third time was misread once, and stays).
// Returns the bytes written.
std::uint64_t write_agreed(search &s, std::uint64_t at, const unsigned char *data,
			   unsigned char *again, std::size_t length)
{
	std::uint64_t written = 0;
	std::vector<bool> agreed(length / s.block, false);
	for (std::size_t from = 0; from < length;) {
		std::size_t to = from;
		while (to < length && std::memcmp(data + to, again + to, s.block) == 0)
			to += s.block;
		if (to > from && device_write(s.drive, at + from, data + from, to - from) == 0) {
			written += to - from;
			for (std::size_t in = from; in < to; in += s.block)
				agreed[in / s.block] = true;
		}
		if (to < length)
			s.result->push_disagreed++;
		from = to + s.block;
	}
	if (written == 0 || device_read(s.drive, at, again, length) != 0)
		return written;
	for (std::size_t in = 0; in < length; in += s.block) {
		if (!agreed[in / s.block] || std::memcmp(data + in, again + in, s.block) == 0)
			continue;
		unsigned char *third = s.third;
		if (device_read(s.drive, at + in, third, s.block) == 0 &&
		    std::memcmp(third, again + in, s.block) == 0 &&
		    device_write(s.drive, at + in, third, s.block) == 0)
			s.result->push_rewrites++;
	}
	return written;
}

// Pushes the probed blocks out of a drive-side cache: writes `push_bytes`
// of the drive above the window back as they read, where two readings
// agree. A block on which they disagree was misread once, and is not
// written; what is written is read back once more, and a block the drive
// reads changed every time is put back as it held it (write_agreed): a push
// writes only what the drive provably held. Every range
// the probe has written (s.written), in whole cache pages, is left out: a
// cache that keys blocks by the offset they were written at may hold a copy
// of one that a wrap has since overwritten, and writing that back would
// undo the probe's own writes. Each push starts where the last one ended,
// so that it does not read back what the last push left in the cache
// either. A chunk that cannot be read is not written.
//
// `bytes` is what to push, at most the bound; the push ends sooner once it
// has written as many pages since the probe's last write as the drive has
// shown its cache holds less than (note_lost). With `sentinels` (blocks the
// probe wrote, that read back as written before the push), the push reads
// them again after each 256th of the bound: where one has left the cache
// and reads lost, the drive has shown that (a fault the cache hid), and the
// push need go on only until the blocks written after it have left the
// cache too.
void push_cache(search &s, std::uint64_t bytes, const std::vector<std::uint64_t> &sentinels)
{
	bool watching = !sentinels.empty();
	// Whole cache pages: a drive that caches a page for a write of one
	// block of it serves the page's other blocks from that copy too.
	std::vector<probe_range> written = s.written;
	std::sort(written.begin(), written.end(),
		  [](const probe_range &a, const probe_range &b) { return a.offset < b.offset; });
	std::vector<probe_range> skip;
	for (const probe_range &range : written) {
		std::uint64_t from = range.offset / CACHE_PAGE_BYTES * CACHE_PAGE_BYTES;
		std::uint64_t to =
		    std::min(s.claimed, (range.offset + range.length + CACHE_PAGE_BYTES - 1) /
					    CACHE_PAGE_BYTES * CACHE_PAGE_BYTES);
		if (!skip.empty() && from <= skip.back().offset + skip.back().length)
			skip.back().length = std::max(skip.back().offset + skip.back().length, to) -
					     skip.back().offset;
		else
			skip.push_back({from, to - from});
	}
	// The bound, or all there is above the first probed block that the
	// probe has not written.
	std::uint64_t span = s.claimed - s.first_probe;
	std::uint64_t room = span;
	for (const probe_range &range : skip)
		if (range.offset + range.length > s.first_probe)
			room -= std::min(room, range.offset + range.length -
						   std::max(range.offset, s.first_probe));
	std::uint64_t target = std::min(bytes, room);
	if (bytes >= s.push_bytes)
		s.result->cache_bound_bytes = std::min(s.result->cache_bound_bytes, target);
	s.result->pushes++;
	std::uint64_t step = std::max<std::uint64_t>(
	    s.push_bytes / 256, std::min<std::uint64_t>(CHUNK_BYTES / 4, s.push_bytes));
	std::uint64_t next_look = step;
	std::uint64_t pushed = 0;
	std::uint64_t covered = 0;
	std::uint64_t at = s.push_at;
	// Until the bytes asked for are written, or as many pages since the
	// probe's last write as the drive has shown its cache holds less than.
	while (pushed < target && covered < span && !stopped(s) &&
	       (s.hides == NOT_FOUND || s.written_pages - s.last_write_pages < s.hides)) {
		if (at >= s.claimed)
			at = s.first_probe;
		auto next = std::upper_bound(skip.begin(), skip.end(), at,
					     [](std::uint64_t offset, const probe_range &r) {
						     return offset < r.offset + r.length;
					     });
		// While watching, pieces of at most a step, so that the push stops
		// within a step of the sentinel leaving the cache.
		std::uint64_t rest = target - pushed;
		if (s.hides != NOT_FOUND)
			rest = std::min(rest, s.hides - (s.written_pages - s.last_write_pages));
		std::uint64_t end = std::min(
		    {s.claimed,
		     at + (watching ? std::min<std::uint64_t>(step, CHUNK_BYTES) : CHUNK_BYTES),
		     at + rest});
		if (next != skip.end() && next->offset <= at) {
			end = std::min(s.claimed, next->offset + next->length);
			covered += end - at;
			at = end;
			continue;
		}
		if (next != skip.end())
			end = std::min(end, next->offset);
		// At most CHUNK_BYTES: `end` is at most that past `at`.
		auto length = static_cast<std::size_t>(end - at);
		if (device_read(s.drive, at, s.work, length) == 0 &&
		    device_read(s.drive, at, s.check, length) == 0) {
			std::uint64_t agreed = write_agreed(s, at, s.work, s.check, length);
			pushed += agreed;
			s.written_pages += agreed == length
					       ? cache_pages(at, length)
					       : agreed / CACHE_PAGE_BYTES * CACHE_PAGE_BYTES;
		}
		covered += length;
		at = end;
		if (watching && pushed >= next_look) {
			next_look += step;
			const auto lost = std::find_if(
			    sentinels.begin(), sentinels.end(), [&](std::uint64_t sentinel) {
				    return device_read(s.drive, sentinel, s.check, s.block) == 0 &&
					   !stream_matches_at(s.check, s.block, sentinel, s.run);
			    });
			if (lost != sentinels.end()) {
				note_lost(s, *lost, s.check);
				watching = false;
			}
		}
	}
	s.push_at = at;
	s.result->cache_flush_bytes += pushed;
}

// Writes back all the probe wrote. Returns 0, or -1 with the failure set.
int restore_all(search &s)
{
	const undo_log &log = s.setup->log;
	progress(s, "writing the original blocks back");
	bool device_failed = false;
	if (log.restore(log.context, s.drive, device_failed) == 0) {
		s.kept = false;
		return 0;
	}
	s.result->restored = false;
	return fail(s, device_failed ? probe_failure::device : probe_failure::log);
}

// Ends the search early for `failure` with `error`: writes back what was
// written. Returns -1.
int fail_restored(search &s, probe_failure failure, int error)
{
	restore_all(s);
	s.result->failure = failure;
	s.result->failure_errno = error;
	errno = error;
	return -1;
}

// Whether the block at `offset` was written and its write did not fail.
bool was_written(const search &s, std::uint64_t offset)
{
	return s.written_blocks.count(offset) != 0;
}

// Keeps in the log the originals of the `length` bytes `data` read at
// `offset`, leaving out each block that holds a block of this run: only
// this run can have written it (its number is drawn afresh), through
// another offset that the drive maps to the same place (a wrap), and that
// offset's record holds the place's original. Kept as a later record, the
// run's own block would be written back over it. Returns 0, or -1 with
// errno set.
int keep_originals(search &s, std::uint64_t offset, const unsigned char *data, std::size_t length)
{
	const undo_log &log = s.setup->log;
	for (std::size_t from = 0; from < length;) {
		std::size_t to = from;
		while (to < length && stream_source(data + to, s.block, s.run) == NO_SOURCE)
			to += s.block;
		if (to > from) {
			s.kept = true;
			if (log.keep(log.context, offset + from, data + from, to - from) != 0)
				return -1;
		}
		from = to + s.block;
	}
	return 0;
}

// Keeps the originals of `ranges` (ascending, apart) and writes the stream
// into them from the highest down; they stay written until the search ends,
// so that a later read-back can ask them again. A block that cannot be read
// is not kept and not written: it answers lost. Returns 0, or -1 with the
// failure set (what was written is then back).
int write_ranges(search &s, const std::vector<probe_range> &ranges)
{
	const undo_log &log = s.setup->log;
	char step[128];
	s.result->rounds++;
	// The originals go to the log a chunk at a time, or a run of the
	// blocks that could be read at a time.
	std::vector<probe_piece> pieces;
	std::vector<bool> readable;
	std::uint64_t total = 0;
	for (const probe_range &range : ranges) {
		for (std::uint64_t at = 0; at < range.length && !stopped(s); at += CHUNK_BYTES) {
			std::size_t length = piece(range.length, at);
			std::uint64_t offset = range.offset + at;
			read_blocks(s, offset, s.work, length, readable);
			for (std::size_t from = 0; from < length;) {
				std::size_t to = from;
				while (to < length && readable[to / s.block])
					to += s.block;
				if (to > from) {
					if (keep_originals(s, offset + from, s.work + from,
							   to - from) != 0)
						return fail_restored(s, probe_failure::log, errno);
					pieces.push_back({offset + from, to - from});
					total += to - from;
				}
				from = to + s.block;
			}
		}
	}
	if (log.commit(log.context) != 0)
		return fail_restored(s, probe_failure::log, errno);
	std::snprintf(step, sizeof step, "round %d: writing %llu blocks", s.result->rounds,
		      static_cast<unsigned long long>(total / s.block));
	progress(s, step);
	s.written.insert(s.written.end(), ranges.begin(), ranges.end());
	// From the highest piece down; where a piece's write fails, its halves
	// alone. A write that failed may still have changed the drive: its
	// original is kept all the same.
	std::vector<std::uint64_t> unwritten;
	for (auto it = pieces.rbegin(); it != pieces.rend() && !stopped(s); ++it) {
		fill_stream_at(s.work, it->length, it->offset, s.run);
		write_halves(s, it->offset, s.work, it->length, unwritten);
		// Counted from before the piece: the drive may have taken its
		// blocks in any order, so a block of it may have been written
		// before all the rest.
		for (std::uint64_t in = 0; in < it->length; in += s.block) {
			s.written_blocks.insert(it->offset + in);
			s.written_at[it->offset + in] = s.written_pages;
		}
		s.written_pages += cache_pages(it->offset, it->length);
	}
	s.last_write_pages = s.written_pages;
	for (std::uint64_t block : unwritten)
		s.written_blocks.erase(block);
	return 0;
}

// Reads `ranges` back and notes each block's answer in s.known: good when
// it was written and reads back as written. A block found lost once stays
// lost: a drive cache can hide a fault, never invent one.
void read_ranges(search &s, const std::vector<probe_range> &ranges)
{
	std::vector<bool> readable;
	progress(s, "reading back");
	for (const probe_range &range : ranges) {
		for (std::uint64_t at = 0; at < range.length && !stopped(s); at += CHUNK_BYTES) {
			std::size_t length = piece(range.length, at);
			std::uint64_t offset = range.offset + at;
			read_blocks(s, offset, s.work, length, readable);
			for (std::size_t in = 0; in < length; in += s.block) {
				std::uint64_t block = offset + in;
				bool good = was_written(s, block) && readable[in / s.block] &&
					    stream_matches_at(s.work + in, s.block, block, s.run);
				if (!good && was_written(s, block) && readable[in / s.block])
					note_lost(s, block, s.work + in);
				auto found = s.known.find(block);
				if (found == s.known.end())
					s.known.emplace(block, good);
				else
					found->second = found->second && good;
			}
		}
	}
}

// Every range written so far, ascending and joined where they touch, so
// that neighbours are read in one request.
std::vector<probe_range> all_written(const search &s)
{
	std::vector<probe_range> ranges = s.written;
	std::sort(ranges.begin(), ranges.end(),
		  [](const probe_range &a, const probe_range &b) { return a.offset < b.offset; });
	std::vector<probe_range> joined;
	for (const probe_range &range : ranges) {
		if (!joined.empty() && range.offset <= joined.back().offset + joined.back().length)
			joined.back().length = std::max(joined.back().offset + joined.back().length,
							range.offset + range.length) -
					       joined.back().offset;
		else
			joined.push_back(range);
	}
	return joined;
}

// The most sentinels a push watches.
constexpr std::size_t MOST_SENTINELS = 4;

// Pushes the cache at the bound and asks every block written so far, and the
// window, once more; the highest blocks that read back good are the push's
// sentinels (the first round writes from the top down: they were written
// first, and one of them may read lost once it leaves the cache where the
// other does not, as a block a wrap lands where nothing else was written
// after it). Returns whether an answer the boundary `usable` rests on changed
// (a block below it that read back good now does not, or a wrap shows that
// did not before): the drive hid a fault behind its cache.
bool confirm_all(search &s, std::uint64_t &wrap, std::uint64_t usable)
{
	progress(s, "pushing other writes through the drive's cache");
	std::vector<std::uint64_t> sentinels;
	for (auto answer = s.known.rbegin();
	     answer != s.known.rend() && sentinels.size() < MOST_SENTINELS; ++answer)
		if (answer->second)
			sentinels.push_back(answer->first);
	push_cache(s, std::min(s.hides, s.push_bytes), sentinels);
	if (stopped(s))
		return false;
	std::vector<std::uint64_t> good_before;
	for (const auto &answer : s.known)
		if (answer.second && answer.first < usable)
			good_before.push_back(answer.first);
	std::uint64_t wrap_before = wrap;
	read_ranges(s, all_written(s));
	// A cache that held less than the first round wrote kept nothing of
	// the window then (what was written to it before the probe), so that
	// its first reading stands.
	if (s.hides > s.window_pages)
		read_window(s, wrap);
	bool changed = wrap != wrap_before;
	for (std::uint64_t block : good_before)
		changed = changed || !s.known[block];
	return changed;
}

// The first block lost below the wrap (the wrap's first block is lost too:
// it lands on the first MiB), or NOT_FOUND.
std::uint64_t lowest_lost(const search &s, std::uint64_t wrap)
{
	const auto lost = std::find_if(s.known.begin(), s.known.end(), [&](const auto &answer) {
		return !answer.second && (wrap == 0 || answer.first + s.block <= wrap);
	});
	return lost == s.known.end() ? NOT_FOUND : lost->first;
}

// The highest block known good below `bad`, or the one below the first
// writable block.
std::uint64_t highest_kept(const search &s, std::uint64_t bad)
{
	const auto below = std::make_reverse_iterator(s.known.lower_bound(bad));
	const auto good =
	    std::find_if(below, s.known.rend(), [](const auto &answer) { return answer.second; });
	return good == s.known.rend() ? FIRST_WRITABLE - s.block : good->first;
}

// Writes again the highest block that has shown a loss (s.shown) and, where
// it read back as a lower block of this run, that block after it, so that
// it reads lost again once it leaves the drive's cache: the push after a
// round watches it, and once it reads lost, every block written before it
// has left the cache too. Sets `sentinels` to it (none where no block has
// shown a loss that way). Returns 0, or -1 with the failure set.
int write_sentinel(search &s, std::vector<std::uint64_t> &sentinels)
{
	sentinels.clear();
	const auto shown = std::find_if(s.shown.rbegin(), s.shown.rend(), [](const auto &entry) {
		return entry.second == NO_SOURCE || entry.second < entry.first;
	});
	if (shown == s.shown.rend())
		return 0;
	std::uint64_t block = shown->first;
	std::uint64_t over = shown->second;
	if (write_ranges(s, {{block, s.block}}) != 0)
		return -1;
	if (over != NO_SOURCE && write_ranges(s, {{over, s.block}}) != 0)
		return -1;
	sentinels.push_back(block);
	return 0;
}

// Narrows the boundary between `good` (a block known to keep its data, or
// the one below the first writable block) and `bad` (one known not to) to
// neighbours. Before the drive has shown that its cache hid a fault, by
// halving with one block a step and no push: a block lost is lost whatever
// a cache does, and the blocks found good are asked again after the one
// push at the bound that ends the search. After, in rounds that each write
// all blocks between when one round may write them, else at most
// max_first_blocks blocks evenly spread, and push before reading them back
// (as much as the drive has shown its cache may hide, at most the bound).
// Where `bad` is a wrap that the window found, a round behind a cache asks
// the block below it first: every block written that far above it landed
// below it, so the wrap is the boundary unless writes below it are lost too
// (a chain), and then so is that block. (Without a push, the halving asks
// more blocks below the wrap for a few writes; the final push asks them
// all again.) Returns 0, or -1 with the failure set.
int narrow(search &s, std::uint64_t &good, std::uint64_t &bad, bool toward_wrap)
{
	while (bad - good > s.block && !stopped(s)) {
		std::uint64_t between = (bad - good) / s.block - 1;
		std::vector<probe_range> ranges;
		if (toward_wrap && s.pushed_mode) {
			ranges.push_back({bad - s.block, s.block});
			toward_wrap = false;
		} else if (!s.pushed_mode) {
			ranges.push_back({good + s.block * (1 + between / 2), s.block});
		} else if (between <= s.round_bytes / s.block) {
			ranges.push_back({good + s.block, between * s.block});
		} else {
			std::uint64_t most = s.max_spread;
			std::uint64_t step = between / most;
			for (std::uint64_t k = 0; k < most; k++)
				ranges.push_back({good + s.block * (1 + k * step), s.block});
		}
		if (write_ranges(s, ranges) != 0)
			return -1;
		if (s.pushed_mode) {
			std::vector<std::uint64_t> sentinels;
			if (write_sentinel(s, sentinels) != 0)
				return -1;
			push_cache(s, std::min(s.hides, s.push_bytes), sentinels);
		}
		read_ranges(s, ranges);
		for (const probe_range &range : ranges) {
			bool lost = false;
			for (std::uint64_t block = range.offset;
			     block < range.offset + range.length; block += s.block) {
				if (!s.known[block]) {
					bad = block;
					lost = true;
					break;
				}
				good = block;
			}
			if (lost)
				break;
		}
	}
	return 0;
}

// Decides the drive's kind from the boundary found and every answer.
drive_kind decide(const search &s, std::uint64_t wrap, std::uint64_t first_bad)
{
	std::uint64_t usable = s.result->usable_bytes;
	drive_kind kind = drive_kind::genuine;
	if (wrap != 0) {
		kind = usable == wrap ? drive_kind::wraparound : drive_kind::chain;
	} else if (first_bad != NOT_FOUND) {
		// Lost writes past an offset and none kept above it: limbo.
		bool kept_above =
		    std::any_of(s.known.begin(), s.known.end(), [&](const auto &answer) {
			    return answer.first > first_bad && answer.second;
		    });
		kind = kept_above ? drive_kind::damaged : drive_kind::limbo;
	}
	if (kind != drive_kind::genuine && usable < DAMAGED_BELOW)
		kind = drive_kind::damaged;
	return kind;
}

// The first round: a block every stride from the first probed block, and
// the drive's last block, written, then the window and the blocks read
// back. Returns 0, or -1 with the failure set.
int first_round(search &s, std::uint64_t &wrap)
{
	std::vector<probe_range> ranges;
	for (std::uint64_t at = s.first_probe; at + s.block <= s.claimed; at += s.stride)
		ranges.push_back({at, s.block});
	if (ranges.back().offset != s.claimed - s.block)
		ranges.push_back({s.claimed - s.block, s.block});
	if (write_ranges(s, ranges) != 0)
		return -1;
	s.window_pages = s.written_pages;
	read_window(s, wrap);
	read_ranges(s, ranges);
	return 0;
}

// Where the window found a wrap, shows how much the drive's cache may hide
// at most (a lost block of the first round may show far more): writes a
// block below the wrap (the highest at or below `good` whose block one wrap
// above is free to write), then that block above, which lands on it, and
// reads the block below again. Where it now holds the block from above, no
// cache kept the one below as it was written (note_lost). Then the block
// below is written again as the search left it. Returns 0, or -1 with the
// failure set.
int show_cache_by_wrap(search &s, std::uint64_t wrap, std::uint64_t good)
{
	if (wrap == 0 || wrap > s.claimed - s.block - FIRST_WRITABLE)
		return 0;
	std::uint64_t below = std::min(good, s.claimed - s.block - wrap) / s.block * s.block;
	while (below >= FIRST_WRITABLE && was_written(s, below + wrap))
		below -= s.block;
	auto answer = s.known.find(below);
	if (below < FIRST_WRITABLE || (answer != s.known.end() && !answer->second))
		return 0;
	if (!was_written(s, below) && write_ranges(s, {{below, s.block}}) != 0)
		return -1;
	if (write_ranges(s, {{below + wrap, s.block}}) != 0)
		return -1;
	if (device_read(s.drive, below, s.work, s.block) == 0 &&
	    stream_source(s.work, s.block, s.run) == below + wrap)
		note_lost(s, below, s.work);
	return write_ranges(s, {{below, s.block}});
}

// The search: the first round, then the boundary narrowed without pushes,
// then one push at the bound and every block asked again; where that shows
// a fault the cache hid, the boundary is narrowed again with a push before
// each read-back. Sets the usable bytes. Returns 0, or -1 with the failure
// set.
int search_drive(search &s, std::uint64_t &wrap, std::uint64_t &first_bad)
{
	if (first_round(s, wrap) != 0)
		return -1;
	for (;;) {
		if (stopped(s))
			break;
		first_bad = lowest_lost(s, wrap);
		std::uint64_t bad = std::min(first_bad, wrap == 0 ? NOT_FOUND : wrap);
		if (bad != NOT_FOUND) {
			std::uint64_t good = highest_kept(s, bad);
			if (narrow(s, good, bad, wrap != 0 && bad == wrap) != 0)
				return -1;
			if (!s.pushed_mode && bad == wrap && show_cache_by_wrap(s, wrap, good) != 0)
				return -1;
		}
		s.result->usable_bytes = bad == NOT_FOUND ? s.claimed : bad;
		if (s.pushed_mode || stopped(s))
			break;
		if (!confirm_all(s, wrap, s.result->usable_bytes))
			break;
		s.pushed_mode = true;
	}
	first_bad = lowest_lost(s, wrap);
	return 0;
}

} // namespace

const char *kind_name(drive_kind kind)
{
	switch (kind) {
	case drive_kind::genuine:
		return "genuine";
	case drive_kind::wraparound:
		return "wraparound";
	case drive_kind::limbo:
		return "limbo";
	case drive_kind::chain:
		return "chain";
	case drive_kind::damaged:
		return "damaged";
	}
	return "damaged";
}

std::uint64_t smallest_probed(std::uint64_t block_bytes, const probe_limits &limits)
{
	(void)limits;
	// A window of one block above the first MiB, and one probed block.
	return FIRST_WRITABLE + 2 * block_bytes;
}

int probe_drive(const probe_setup &setup, const probe_limits &limits, probe_result &result)
{
	std::uint64_t claimed = setup.claimed;
	std::uint64_t block_bytes = setup.block_bytes;
	result = probe_result{};
	result.claimed_bytes = claimed;
	search s{};
	s.setup = &setup;
	s.drive = setup.drive;
	s.run = setup.run;
	s.result = &result;
	if (block_bytes < 512 || block_bytes > 65536 || (block_bytes & (block_bytes - 1)) != 0) {
		errno = EINVAL;
		return fail(s, probe_failure::other);
	}
	s.block = static_cast<std::size_t>(block_bytes);
	s.claimed = claimed / block_bytes * block_bytes;
	// A stride that is a whole number of blocks, at least the smallest, and
	// small enough for the most first-round blocks; a small drive gets
	// a window and a stride of half of what lies above the first MiB.
	std::uint64_t per_block =
	    (s.claimed / limits.max_first_blocks + s.block - 1) / s.block * s.block;
	s.stride = std::max(limits.min_stride, per_block);
	s.round_bytes = std::max<std::uint64_t>(limits.round_bytes, s.block);
	s.max_spread = std::max<std::uint64_t>(limits.max_first_blocks, 1);
	if (s.claimed < FIRST_WRITABLE + 2 * s.stride) {
		s.stride = s.claimed > FIRST_WRITABLE
			       ? (s.claimed - FIRST_WRITABLE) / 2 / s.block * s.block
			       : 0;
		if (s.stride == 0) {
			errno = ENOSPC;
			return fail(s, probe_failure::too_small);
		}
	}
	s.first_probe = FIRST_WRITABLE + s.stride;
	s.push_at = s.first_probe;
	s.hides = NOT_FOUND;
	// The whole bound, as far as the drive above the first round's blocks
	// has room for it.
	s.push_bytes = std::min(limits.push_bytes, s.claimed - s.first_probe) / s.block * s.block;
	result.cache_bound_bytes = s.push_bytes;

	void *work = nullptr;
	void *check = nullptr;
	if (posix_memalign(&work, HUGE_PAGE_ALIGNMENT, CHUNK_BYTES) != 0) {
		errno = ENOMEM;
		return fail(s, probe_failure::other);
	}
	if (posix_memalign(&check, BUFFER_ALIGNMENT, CHUNK_BYTES) != 0) {
		std::free(work);
		errno = ENOMEM;
		return fail(s, probe_failure::other);
	}
	advise_huge_pages(work);
	s.work = static_cast<unsigned char *>(work);
	s.check = static_cast<unsigned char *>(check);
	void *third = nullptr;
	if (posix_memalign(&third, BUFFER_ALIGNMENT, s.block) != 0) {
		std::free(work);
		std::free(check);
		errno = ENOMEM;
		return fail(s, probe_failure::other);
	}
	s.third = static_cast<unsigned char *>(third);

	std::uint64_t wrap = 0;
	std::uint64_t first_bad = NOT_FOUND;
	int status = search_drive(s, wrap, first_bad);
	if (status == 0 && s.kept && restore_all(s) != 0)
		status = -1;
	if (status == 0 && stopped(s)) {
		errno = EINTR;
		fail(s, probe_failure::stopped);
		status = -1;
	}
	int saved = errno;
	std::free(work);
	std::free(check);
	std::free(third);
	errno = saved;
	if (status != 0)
		return -1;
	result.wrap_bytes = wrap;
	result.kind = decide(s, wrap, first_bad);
	return 0;
}
