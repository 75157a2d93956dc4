#include "fill_verify_probe/probe.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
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
// may be written; `written` once its write succeeded.
struct probe_piece {
	std::uint64_t offset;
	std::size_t length;
	bool written;
};

// What a round learnt of one block.
struct block_answer {
	std::uint64_t offset;
	bool good;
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
	// Every range written so far.
	std::vector<probe_range> written;
	// One chunk: what is read, written or compared now; and a second one,
	// for what a push reads back.
	unsigned char *work;
	unsigned char *check;
	probe_result *result;
};

constexpr std::uint64_t NOT_FOUND = UINT64_MAX;
// The largest page a drive's cache is taken to keep whole.
constexpr std::uint64_t CACHE_PAGE_BYTES = 65536;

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
// written) block by block: with `before` empty, fills it with each block's
// hash; otherwise folds into `wrap` the distance from each changed block
// that now holds a first-round block to where that block was written. A
// chunk that cannot be read is left out.
void read_window(search &s, std::vector<std::uint64_t> &before, std::uint64_t &wrap)
{
	bool first = before.empty();
	std::uint64_t window = FIRST_WRITABLE + s.stride;
	// One hash per block of the window, which the work buffer's size
	// bounds on a 32-bit machine too.
	auto blocks = static_cast<std::size_t>(window / s.block);
	if (first)
		before.assign(blocks, 0);
	for (std::uint64_t at = 0; at < window; at += CHUNK_BYTES) {
		std::size_t length = piece(window, at);
		if (device_read(s.drive, at, s.work, length) != 0)
			continue;
		for (std::size_t in = 0; in < length; in += s.block) {
			auto index = static_cast<std::size_t>((at + in) / s.block);
			std::uint64_t hash = fnv(FNV_START, s.work + in, s.block);
			if (first) {
				before[index] = hash;
				continue;
			}
			if (hash == before[index])
				continue;
			std::uint64_t found_at = at + in;
			std::uint64_t source = stream_source(s.work + in, s.block, s.run);
			if (source != NO_SOURCE && source > found_at &&
			    first_round_block(s, source))
				wrap = std::gcd(wrap, source - found_at);
		}
	}
}

// Reads and writes back, unchanged, `push_bytes` of the drive above the
// window: the other writes that push the round's blocks out of a drive-side
// cache. Every range the probe has written (s.written), in whole cache
// pages, is left out: a cache
// that keys blocks by the offset they were written at may still hold an
// older copy of one that a wrap has since overwritten, and writing that
// back would undo the round's own writes. Each push starts where the last
// one ended, so that it does not read back what the last push left in the
// cache either. A chunk that cannot be read is not written. What is
// written is read back: where it does not read as it was read (a drive
// whose reads change some bytes the same way every time), what it reads
// now is written once more, which for such a drive stores what it held
// before, instead of a byte misread once that would toggle with each probe.
void push_cache(search &s)
{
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
	std::uint64_t target = std::min(s.push_bytes, room);
	s.result->cache_bound_bytes = std::min(s.result->cache_bound_bytes, target);
	std::uint64_t pushed = 0;
	std::uint64_t covered = 0;
	std::uint64_t at = s.push_at;
	while (pushed < target && covered < span && !stopped(s)) {
		if (at >= s.claimed)
			at = s.first_probe;
		auto next = std::upper_bound(skip.begin(), skip.end(), at,
					     [](std::uint64_t offset, const probe_range &r) {
						     return offset < r.offset + r.length;
					     });
		std::uint64_t end = std::min({s.claimed, at + CHUNK_BYTES, at + (target - pushed)});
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
		    device_write(s.drive, at, s.work, length) == 0) {
			pushed += length;
			if (device_read(s.drive, at, s.check, length) == 0 &&
			    std::memcmp(s.work, s.check, length) != 0 &&
			    device_write(s.drive, at, s.check, length) == 0)
				s.result->push_rewrites++;
		}
		covered += length;
		at = end;
	}
	s.push_at = at;
	s.result->cache_flush_bytes += pushed;
}

// Writes back what the round wrote. Returns 0, or -1 with the failure set.
int restore_round(search &s)
{
	const undo_log &log = s.setup->log;
	progress(s, "writing the original blocks back");
	bool device_failed = false;
	if (log.restore(log.context, s.drive, device_failed) == 0)
		return 0;
	s.result->restored = false;
	return fail(s, device_failed ? probe_failure::device : probe_failure::log);
}

// One round: keeps the originals of `ranges` (ascending, apart), writes the
// stream into them from the highest down, pushes the cache, reads them back
// into `answers` (one for each block, in order) and writes the originals
// back. A block that cannot be read is not kept, not written and answered
// lost. With `window`, folds the first round's wrap into `wrap`. Returns 0,
// or -1 with the failure set.
int run_round(search &s, const std::vector<probe_range> &ranges, bool window, std::uint64_t &wrap,
	      std::vector<block_answer> &answers)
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
					if (log.keep(log.context, offset + from, s.work + from,
						     to - from) != 0) {
						int error = errno;
						fail(s, probe_failure::log);
						restore_round(s);
						s.result->failure = probe_failure::log;
						s.result->failure_errno = error;
						errno = error;
						return -1;
					}
					pieces.push_back({offset + from, to - from, false});
					total += to - from;
				}
				from = to + s.block;
			}
		}
	}
	if (log.commit(log.context) != 0) {
		int error = errno;
		restore_round(s);
		s.result->failure = probe_failure::log;
		s.result->failure_errno = error;
		errno = error;
		return -1;
	}

	std::vector<std::uint64_t> window_before;
	if (window)
		read_window(s, window_before, wrap);
	std::snprintf(step, sizeof step, "round %d: writing %llu blocks", s.result->rounds,
		      static_cast<unsigned long long>(total / s.block));
	progress(s, step);
	// From the highest piece down; where a piece's write fails, its halves
	// alone. A write that failed may still have changed the drive: its
	// original is kept all the same.
	std::vector<std::uint64_t> unwritten;
	for (auto it = pieces.rbegin(); it != pieces.rend() && !stopped(s); ++it) {
		fill_stream_at(s.work, it->length, it->offset, s.run);
		it->written = true;
		write_halves(s, it->offset, s.work, it->length, unwritten);
	}
	std::sort(unwritten.begin(), unwritten.end());
	if (!stopped(s)) {
		progress(s, "pushing other writes through the drive's cache");
		s.written.insert(s.written.end(), ranges.begin(), ranges.end());
		push_cache(s);
	}
	if (!stopped(s)) {
		progress(s, "reading back");
		auto next = pieces.begin();
		for (const probe_range &range : ranges) {
			for (std::uint64_t at = 0; at < range.length && !stopped(s);
			     at += CHUNK_BYTES) {
				std::size_t length = piece(range.length, at);
				std::uint64_t offset = range.offset + at;
				read_blocks(s, offset, s.work, length, readable);
				for (std::size_t in = 0; in < length; in += s.block) {
					std::uint64_t block = offset + in;
					while (next != pieces.end() &&
					       next->offset + next->length <= block)
						++next;
					bool written = next != pieces.end() &&
						       next->offset <= block && next->written &&
						       !std::binary_search(unwritten.begin(),
									   unwritten.end(), block);
					answers.push_back(
					    {block, written && readable[in / s.block] &&
							stream_matches_at(s.work + in, s.block,
									  block, s.run)});
				}
			}
		}
		if (window)
			read_window(s, window_before, wrap);
	}
	if (restore_round(s) != 0)
		return -1;
	if (stopped(s)) {
		errno = EINTR;
		return fail(s, probe_failure::stopped);
	}
	return 0;
}

// The first round: a block every stride from the first probed block, and
// the drive's last block. Returns 0, or -1 with the failure set.
int first_round(search &s, std::uint64_t &wrap, std::vector<block_answer> &answers)
{
	std::vector<probe_range> ranges;
	for (std::uint64_t at = s.first_probe; at + s.block <= s.claimed; at += s.stride)
		ranges.push_back({at, s.block});
	if (ranges.back().offset != s.claimed - s.block)
		ranges.push_back({s.claimed - s.block, s.block});
	return run_round(s, ranges, true, wrap, answers);
}

// Narrows the boundary between `good` (a block known to keep its data, or
// the one below the first writable block) and `bad` (one known not to) to
// neighbours: all blocks between when one round may write them, else
// limits.round_bytes of them evenly spread. Returns 0, or -1 with the
// failure set.
int narrow(search &s, std::uint64_t &good, std::uint64_t &bad)
{
	std::uint64_t wrap = 0;
	while (bad - good > s.block) {
		std::uint64_t between = (bad - good) / s.block - 1;
		std::uint64_t most = s.round_bytes / s.block;
		std::vector<probe_range> ranges;
		if (between <= most) {
			ranges.push_back({good + s.block, between * s.block});
		} else {
			std::uint64_t step = between / most;
			for (std::uint64_t k = 0; k < most; k++)
				ranges.push_back({good + s.block * (1 + k * step), s.block});
		}
		std::vector<block_answer> answers;
		if (run_round(s, ranges, false, wrap, answers) != 0)
			return -1;
		for (const block_answer &answer : answers) {
			if (!answer.good) {
				bad = answer.offset;
				break;
			}
			good = answer.offset;
		}
	}
	return 0;
}

// Decides the drive's kind from the boundary found and the first round.
drive_kind decide(const search &s, std::uint64_t wrap, std::uint64_t first_bad,
		  const std::vector<block_answer> &answers)
{
	std::uint64_t usable = s.result->usable_bytes;
	drive_kind kind = drive_kind::genuine;
	if (wrap != 0) {
		kind = usable == wrap ? drive_kind::wraparound : drive_kind::chain;
	} else if (first_bad != NOT_FOUND) {
		// Lost writes past an offset and none kept above it: limbo.
		bool kept_above =
		    std::any_of(answers.begin(), answers.end(), [&](const block_answer &answer) {
			    return answer.offset > first_bad && answer.good;
		    });
		kind = kept_above ? drive_kind::damaged : drive_kind::limbo;
	}
	if (kind != drive_kind::genuine && usable < DAMAGED_BELOW)
		kind = drive_kind::damaged;
	return kind;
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

	std::uint64_t wrap = 0;
	std::vector<block_answer> answers;
	int status = first_round(s, wrap, answers);
	std::uint64_t first_bad = NOT_FOUND;
	if (status == 0) {
		// The first block lost below the wrap; the wrap's first block is
		// lost too (it lands on the first MiB).
		auto lost =
		    std::find_if(answers.begin(), answers.end(), [&](const block_answer &answer) {
			    return !answer.good && (wrap == 0 || answer.offset + s.block <= wrap);
		    });
		if (lost != answers.end())
			first_bad = lost->offset;
		std::uint64_t bad = std::min(first_bad, wrap == 0 ? NOT_FOUND : wrap);
		if (bad == NOT_FOUND) {
			result.usable_bytes = s.claimed;
		} else {
			// The highest block kept below it.
			std::uint64_t good = FIRST_WRITABLE - s.block;
			auto kept = std::find_if(answers.rbegin(), answers.rend(),
						 [&](const block_answer &answer) {
							 return answer.offset < bad && answer.good;
						 });
			if (kept != answers.rend())
				good = kept->offset;
			status = narrow(s, good, bad);
			result.usable_bytes = bad;
		}
	}
	int saved = errno;
	std::free(work);
	std::free(check);
	errno = saved;
	if (status != 0)
		return -1;
	result.wrap_bytes = wrap;
	result.kind = decide(s, wrap, first_bad, answers);
	return 0;
}
