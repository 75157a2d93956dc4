#include "fill_verify_probe/journal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "fill_verify/pattern.h"
#include "fill_verify_probe/stream_block.h"
#include "lib/chunk.h"
#include "lib/full_io.h"
#include "lib/hash.h"
#include "lib/paths.h"

namespace
{

constexpr char MAGIC[] = "FVPROBE2";
constexpr char RECORD_MAGIC[] = "FVRECORD";
constexpr std::size_t MAGIC_BYTES = 8;
// The mark, the offset, the length, and the checksums of the head and of
// the data.
constexpr std::size_t RECORD_HEAD_BYTES = 40;
// The fixed part of the header: the mark and five numbers.
constexpr std::size_t HEADER_FIXED_BYTES = 48;
// A path or an identity longer than this is not a device's.
constexpr std::size_t MAX_TEXT_BYTES = 4096;
// The unit in which a drive writes whole: what a write cut by a power loss
// leaves either old or new.
constexpr std::size_t SECTOR_BYTES = 512;

// Makes the entry of `path` in its folder durable. Returns 0, or -1.
int sync_folder(const char *path)
{
	std::string folder = parent_folder(path);
	int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	int status = fsync(fd);
	int saved = errno;
	close(fd);
	errno = saved;
	return status;
}

// One record found in the journal.
struct record {
	std::size_t number;
	off_t at;
	std::uint64_t offset;
	// At most CHUNK_BYTES, as journal_append wrote it.
	std::size_t length;
	off_t data_at;
	// Whether its data's checksum holds.
	bool whole;
};

// Whether the head at `head` is a record's: the mark, and its checksum.
bool record_head(const unsigned char *head, const journal_header &header)
{
	if (std::memcmp(head, RECORD_MAGIC, MAGIC_BYTES) != 0 ||
	    fnv(FNV_START, head, 24) != load_le64(head + 24))
		return false;
	std::uint64_t offset = load_le64(head + 8);
	std::uint64_t length = load_le64(head + 16);
	return length != 0 && length <= CHUNK_BYTES && length % header.block_bytes == 0 &&
	       offset % header.block_bytes == 0 && length <= header.claimed_bytes &&
	       offset <= header.claimed_bytes - length;
}

// Where the next record's mark is from `at` on, or the file's end. Returns
// 0, or -1 with errno set.
int next_mark(int fd, const journal_header &header, off_t at, off_t end, off_t &found)
{
	std::vector<unsigned char> buffer(65536 + RECORD_HEAD_BYTES);
	for (; at < end; at += 65536) {
		auto want = static_cast<std::size_t>(
		    std::min<off_t>(end - at, static_cast<off_t>(buffer.size())));
		if (read_all(fd, buffer.data(), want, at) < 0)
			return -1;
		for (std::size_t in = 0; in + RECORD_HEAD_BYTES <= want && in < 65536; in++) {
			if (buffer[in] == 'F' && record_head(buffer.data() + in, header)) {
				found = at + static_cast<off_t>(in);
				return 0;
			}
		}
	}
	found = end;
	return 0;
}

// Reads the records into `records`, whole or not, and the stretches that
// are no record into `damaged`; a record cut short at the end is left out.
// The largest length into `largest`. Returns 0, or -1 with errno set.
int read_records(int fd, const journal_header &header, std::vector<record> &records,
		 std::vector<journal_record_note> &damaged, std::size_t &largest)
{
	off_t end = lseek(fd, 0, SEEK_END);
	if (end < 0)
		return -1;
	off_t at = header.records_start;
	std::vector<unsigned char> data;
	largest = 0;
	std::size_t number = 0;
	while (at < end) {
		unsigned char head[RECORD_HEAD_BYTES];
		int got = read_all(fd, head, sizeof head, at);
		if (got < 0)
			return -1;
		if (got == 1)
			return 0;
		number++;
		if (!record_head(head, header)) {
			// A damaged head: the record runs to the next mark.
			off_t next = 0;
			if (next_mark(fd, header, at + 1, end, next) != 0)
				return -1;
			damaged.push_back(
			    {number, at, static_cast<std::uint64_t>(next - at), 0, 0, 0});
			at = next;
			continue;
		}
		record found = {number,
				at,
				load_le64(head + 8),
				static_cast<std::size_t>(load_le64(head + 16)),
				at + off_t{RECORD_HEAD_BYTES},
				false};
		if (found.data_at + static_cast<off_t>(found.length) > end)
			return 0;
		data.resize(found.length);
		if (read_all(fd, data.data(), data.size(), found.data_at) != 0)
			return -1;
		found.whole = fnv(FNV_START, data.data(), data.size()) == load_le64(head + 32);
		records.push_back(found);
		largest = std::max(largest, found.length);
		at = found.data_at + static_cast<off_t>(found.length);
	}
	return 0;
}

// What a record's range of the drive holds now.
enum class range_state { original, probed, foreign, unreadable };

// Compares the `length` bytes `now` on the drive with their `kept`
// original, a sector at a time: each must be its original or a block of the
// journal's run. Counts into `outcome`; returns the range's state (probed
// when any sector is the run's and none is foreign).
range_state judge(const unsigned char *now, const unsigned char *kept, std::size_t length,
		  std::uint64_t offset, const journal_header &header, journal_outcome &outcome)
{
	range_state state = range_state::original;
	for (std::size_t at = 0; at < length; at += SECTOR_BYTES) {
		std::size_t sector = std::min(SECTOR_BYTES, length - at);
		outcome.checked_sectors++;
		if (std::memcmp(now + at, kept + at, sector) == 0)
			continue;
		if (mostly_stream(now + at, sector, header.run, header.claimed_bytes)) {
			if (state == range_state::original)
				state = range_state::probed;
			continue;
		}
		if (outcome.foreign_sectors++ == 0)
			outcome.first_foreign = offset + at;
		state = range_state::foreign;
	}
	return state;
}

// Writes the `length` bytes `kept` back at `offset`; where the write fails,
// each half alone, down to blocks of `block` bytes: a drive that refuses
// some blocks takes the others, and a refused block that already holds its
// original (read into `now`) is back all the same. Returns 0, or the errno
// of a block that is not back.
int write_back(const block_device &device, std::uint64_t offset, const unsigned char *kept,
	       unsigned char *now, std::size_t length, std::uint64_t block)
{
	if (device_write(device, offset, kept, length) == 0)
		return 0;
	int error = errno;
	if (length <= block)
		return device_read(device, offset, now, length) == 0 &&
			       std::memcmp(now, kept, length) == 0
			   ? 0
			   : error;
	std::size_t half = static_cast<std::size_t>(length / block / 2 * block);
	int high = write_back(device, offset + half, kept + half, now, length - half, block);
	int low = write_back(device, offset, kept, now, half, block);
	return high != 0 ? high : low;
}

journal_record_note note_of(const record &r, int error)
{
	return {r.number, r.at,     RECORD_HEAD_BYTES + static_cast<std::uint64_t>(r.length),
		r.offset, r.length, error};
}

// Two aligned buffers of `bytes` each, freed together.
// Three aligned buffers of `bytes` each, freed together: what was kept,
// what the drive holds now, and a second reading.
struct buffers {
	unsigned char *kept = nullptr;
	unsigned char *now = nullptr;
	unsigned char *again = nullptr;
};

bool get_buffers(buffers &b, std::size_t bytes)
{
	void *kept = nullptr;
	void *now = nullptr;
	void *again = nullptr;
	int kept_failed = posix_memalign(&kept, BUFFER_ALIGNMENT, bytes);
	int now_failed = posix_memalign(&now, BUFFER_ALIGNMENT, bytes);
	int again_failed = posix_memalign(&again, BUFFER_ALIGNMENT, bytes);
	if (kept_failed != 0 || now_failed != 0 || again_failed != 0) {
		std::free(kept);
		std::free(now);
		std::free(again);
		errno = ENOMEM;
		return false;
	}
	b.kept = static_cast<unsigned char *>(kept);
	b.now = static_cast<unsigned char *>(now);
	b.again = static_cast<unsigned char *>(again);
	return true;
}

void free_buffers(buffers &b)
{
	int saved = errno;
	std::free(b.kept);
	std::free(b.now);
	std::free(b.again);
	errno = saved;
}

// Confirms that the `length` bytes at `offset` read back as `b.kept`, just
// written back. A drive whose reads change some bytes the same way every
// time (a read-side fault) was kept as it reads: where a second reading
// agrees with the first, that reading is written back once, which stores
// what the drive held before when reading twice changes nothing, and is
// taken back when it does not read as kept. Returns 0, or the errno (EIO
// for data that differs).
int confirm(const block_device &device, std::uint64_t offset, const buffers &b, std::size_t length)
{
	if (device_read(device, offset, b.now, length) != 0)
		return errno;
	if (std::memcmp(b.kept, b.now, length) == 0)
		return 0;
	if (device_read(device, offset, b.again, length) != 0)
		return errno;
	if (std::memcmp(b.now, b.again, length) != 0)
		return std::memcmp(b.kept, b.again, length) == 0 ? 0 : EIO;
	if (device_write(device, offset, b.now, length) != 0 || device_sync(device) != 0 ||
	    device_read(device, offset, b.again, length) != 0)
		return errno;
	if (std::memcmp(b.kept, b.again, length) == 0)
		return 0;
	if (device_write(device, offset, b.kept, length) != 0)
		return errno;
	return EIO;
}

int log_keep(void *context, std::uint64_t offset, const unsigned char *data, std::size_t length)
{
	return journal_append(static_cast<journal_log *>(context)->fd, offset, data, length);
}

int log_commit(void *context)
{
	return journal_sync(static_cast<journal_log *>(context)->fd);
}

int log_restore(void *context, const block_device &device, bool &device_failed)
{
	auto *log = static_cast<journal_log *>(context);
	journal_outcome outcome;
	device_failed = false;
	if (journal_restore(log->fd, *log->header, device, true, outcome) == 0) {
		if (journal_clear(log->fd, *log->header) == 0)
			return 0;
		outcome.journal_failed = true;
	}
	int error = errno;
	device_failed = !outcome.journal_failed;
	log->outcome = outcome;
	errno = error;
	return -1;
}

} // namespace

int journal_create(const char *path, journal_header &header)
{
	int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd < 0)
		return -1;
	std::size_t path_bytes = header.device_path.size();
	std::size_t identity_bytes = header.identity.size();
	std::vector<unsigned char> head(HEADER_FIXED_BYTES + path_bytes + 8 + identity_bytes + 8);
	std::memcpy(head.data(), MAGIC, MAGIC_BYTES);
	store_le64(head.data() + 8, header.claimed_bytes);
	store_le64(head.data() + 16, header.block_bytes);
	store_le64(head.data() + 24, header.device_number);
	store_le64(head.data() + 32, header.run);
	store_le64(head.data() + 40, path_bytes);
	std::memcpy(head.data() + HEADER_FIXED_BYTES, header.device_path.data(), path_bytes);
	store_le64(head.data() + HEADER_FIXED_BYTES + path_bytes, identity_bytes);
	std::memcpy(head.data() + HEADER_FIXED_BYTES + path_bytes + 8, header.identity.data(),
		    identity_bytes);
	std::size_t sum_at = head.size() - 8;
	store_le64(head.data() + sum_at, fnv(FNV_START, head.data(), sum_at));
	header.records_start = static_cast<off_t>(head.size());
	if (write_all(fd, head.data(), head.size(), 0) != 0 || fsync(fd) != 0 ||
	    sync_folder(path) != 0) {
		int saved = errno;
		close(fd);
		unlink(path);
		errno = saved;
		return -1;
	}
	return fd;
}

int journal_append(int fd, std::uint64_t offset, const unsigned char *data, std::size_t length)
{
	if (length == 0 || length > CHUNK_BYTES) {
		errno = EINVAL;
		return -1;
	}
	off_t end = lseek(fd, 0, SEEK_END);
	if (end < 0)
		return -1;
	unsigned char head[RECORD_HEAD_BYTES];
	std::memcpy(head, RECORD_MAGIC, MAGIC_BYTES);
	store_le64(head + 8, offset);
	store_le64(head + 16, length);
	store_le64(head + 24, fnv(FNV_START, head, 24));
	store_le64(head + 32, fnv(FNV_START, data, length));
	if (write_all(fd, head, sizeof head, end) != 0 ||
	    write_all(fd, data, length, end + off_t{RECORD_HEAD_BYTES}) != 0) {
		// Nothing of a record that failed stays behind to be read as one.
		int saved = errno;
		if (ftruncate(fd, end) != 0)
			errno = saved;
		errno = saved;
		return -1;
	}
	return 0;
}

int journal_sync(int fd)
{
	return fdatasync(fd);
}

int journal_read_header(int fd, journal_header &header)
{
	unsigned char head[HEADER_FIXED_BYTES];
	int got = read_all(fd, head, sizeof head, 0);
	if (got < 0)
		return -1;
	if (got == 1 || std::memcmp(head, MAGIC, MAGIC_BYTES) != 0)
		return 1;
	header.claimed_bytes = load_le64(head + 8);
	header.block_bytes = load_le64(head + 16);
	header.device_number = load_le64(head + 24);
	header.run = load_le64(head + 32);
	std::uint64_t stored_path_bytes = load_le64(head + 40);
	if (stored_path_bytes == 0 || stored_path_bytes > MAX_TEXT_BYTES ||
	    header.block_bytes < 512 || header.block_bytes > 65536 ||
	    header.claimed_bytes < header.block_bytes)
		return 1;
	auto path_bytes = static_cast<std::size_t>(stored_path_bytes);
	std::vector<unsigned char> rest(path_bytes + 8);
	got = read_all(fd, rest.data(), rest.size(), sizeof head);
	if (got != 0)
		return got < 0 ? -1 : 1;
	std::uint64_t stored_identity_bytes = load_le64(rest.data() + path_bytes);
	if (stored_identity_bytes > MAX_TEXT_BYTES)
		return 1;
	auto identity_bytes = static_cast<std::size_t>(stored_identity_bytes);
	rest.resize(path_bytes + 8 + identity_bytes + 8);
	got = read_all(fd, rest.data() + path_bytes + 8, identity_bytes + 8,
		       static_cast<off_t>(sizeof head + path_bytes + 8));
	if (got != 0)
		return got < 0 ? -1 : 1;
	std::size_t sum_at = path_bytes + 8 + identity_bytes;
	std::uint64_t sum = fnv(fnv(FNV_START, head, sizeof head), rest.data(), sum_at);
	if (sum != load_le64(rest.data() + sum_at))
		return 1;
	header.device_path.assign(reinterpret_cast<const char *>(rest.data()), path_bytes);
	header.identity.assign(reinterpret_cast<const char *>(rest.data() + path_bytes + 8),
			       identity_bytes);
	header.records_start = static_cast<off_t>(sizeof head + rest.size());
	return 0;
}

int journal_restore(int fd, const journal_header &header, const block_device &device, bool trusted,
		    journal_outcome &outcome)
{
	outcome = journal_outcome{};
	std::vector<record> records;
	std::vector<journal_record_note> damaged_heads;
	std::size_t largest = 0;
	if (read_records(fd, header, records, damaged_heads, largest) != 0) {
		outcome.journal_failed = true;
		return -1;
	}
	if (records.empty() && damaged_heads.empty())
		return 0;
	buffers b;
	if (!get_buffers(b, std::max(largest, std::size_t{SECTOR_BYTES}))) {
		outcome.journal_failed = true;
		return -1;
	}
	// First what each whole record's range holds now; nothing is written
	// yet.
	std::vector<range_state> states(records.size(), range_state::original);
	for (std::size_t i = 0; i < records.size(); i++) {
		const record &r = records[i];
		if (!r.whole)
			continue;
		outcome.records++;
		// A place kept twice is judged by its first record, whose
		// original is what it must hold in the end.
		std::size_t first = 0;
		while (first < i &&
		       !(records[first].whole && records[first].offset < r.offset + r.length &&
			 r.offset < records[first].offset + records[first].length))
			first++;
		if (first < i) {
			states[i] = states[first];
			continue;
		}
		if (read_all(fd, b.kept, r.length, r.data_at) != 0) {
			outcome.journal_failed = true;
			free_buffers(b);
			return -1;
		}
		if (device_read(device, r.offset, b.now, r.length) != 0) {
			states[i] = range_state::unreadable;
			outcome.failed.push_back(note_of(r, errno));
			continue;
		}
		states[i] = judge(b.now, b.kept, r.length, r.offset, header, outcome);
	}
	// A damaged record matters only where the drive holds the run's
	// blocks: there its original is lost. Elsewhere it was never written
	// over (or was written back already).
	outcome.damaged = damaged_heads;
	for (const record &r : records) {
		if (r.whole || device_read(device, r.offset, b.now, r.length) != 0)
			continue;
		bool probed = false;
		for (std::size_t at = 0; at < r.length && !probed; at += SECTOR_BYTES)
			probed = mostly_stream(b.now + at, SECTOR_BYTES, header.run,
					       header.claimed_bytes);
		if (probed)
			outcome.damaged.push_back(note_of(r, 0));
	}
	std::sort(outcome.damaged.begin(), outcome.damaged.end(),
		  [](const journal_record_note &a, const journal_record_note &c) {
			  return a.number < c.number;
		  });
	if (outcome.foreign_sectors != 0 && !trusted) {
		free_buffers(b);
		errno = ESTALE;
		return -1;
	}
	// The last kept first: where two records cover the same place (a drive
	// that maps two offsets to one), the first one's original, read before
	// either was written, is what stays. Every record is tried.
	std::vector<bool> written(records.size(), false);
	for (std::size_t i = records.size(); i-- > 0;) {
		const record &r = records[i];
		if (!r.whole || states[i] == range_state::unreadable)
			continue;
		if (states[i] == range_state::original) {
			outcome.unchanged_bytes += r.length;
			continue;
		}
		if (read_all(fd, b.kept, r.length, r.data_at) != 0) {
			outcome.journal_failed = true;
			free_buffers(b);
			return -1;
		}
		int error =
		    write_back(device, r.offset, b.kept, b.now, r.length, header.block_bytes);
		if (error != 0) {
			outcome.failed.push_back(note_of(r, error));
			continue;
		}
		written[i] = true;
		outcome.restored_bytes += r.length;
	}
	if (device_sync(device) != 0) {
		int error = errno;
		for (std::size_t i = 0; i < records.size(); i++)
			if (written[i])
				outcome.failed.push_back(note_of(records[i], error));
	} else {
		// Each place written back must read back as its first record has
		// it: a later record of the same place was overwritten by the
		// earlier one.
		for (std::size_t i = 0; i < records.size(); i++) {
			const record &r = records[i];
			if (!written[i])
				continue;
			bool covered = false;
			for (std::size_t before = 0; before < i && !covered; before++)
				covered =
				    records[before].whole &&
				    records[before].offset < r.offset + r.length &&
				    r.offset < records[before].offset + records[before].length;
			if (covered)
				continue;
			if (read_all(fd, b.kept, r.length, r.data_at) != 0) {
				outcome.journal_failed = true;
				free_buffers(b);
				return -1;
			}
			int error = confirm(device, r.offset, b, r.length);
			if (error != 0)
				outcome.failed.push_back(note_of(r, error));
		}
	}
	free_buffers(b);
	std::sort(outcome.failed.begin(), outcome.failed.end(),
		  [](const journal_record_note &a, const journal_record_note &c) {
			  return a.number < c.number;
		  });
	if (outcome.failed.empty() && outcome.damaged.empty())
		return 0;
	errno = outcome.failed.empty() ? EBADMSG : outcome.failed.front().error;
	return -1;
}

int journal_keep_only(const char *path, int fd, const journal_header &header,
		      const std::vector<journal_record_note> &keep)
{
	std::string next = std::string(path) + ".new";
	int out = open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (out < 0)
		return -1;
	std::vector<unsigned char> data(static_cast<std::size_t>(header.records_start));
	bool done = read_all(fd, data.data(), data.size(), 0) == 0 &&
		    write_all(out, data.data(), data.size(), 0) == 0;
	off_t at = header.records_start;
	for (const journal_record_note &note : keep) {
		if (!done)
			break;
		data.resize(static_cast<std::size_t>(note.journal_bytes));
		done = read_all(fd, data.data(), data.size(), note.at) == 0 &&
		       write_all(out, data.data(), data.size(), at) == 0;
		at += static_cast<off_t>(data.size());
	}
	done = done && fsync(out) == 0;
	int saved = errno;
	close(out);
	if (!done || rename(next.c_str(), path) != 0) {
		saved = done ? errno : saved;
		unlink(next.c_str());
		errno = saved;
		return -1;
	}
	return sync_folder(path);
}

int journal_clear(int fd, const journal_header &header)
{
	if (ftruncate(fd, header.records_start) != 0)
		return -1;
	return fsync(fd);
}

int journal_remove(const char *path)
{
	if (unlink(path) != 0)
		return -1;
	return sync_folder(path);
}

undo_log journal_undo_log(journal_log &log)
{
	return {&log, log_keep, log_commit, log_restore};
}
