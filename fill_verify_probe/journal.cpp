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
#include "lib/chunk.h"
#include "lib/full_io.h"
#include "lib/hash.h"
#include "lib/paths.h"

namespace
{

constexpr char MAGIC[] = "FVPROBE1";
constexpr std::size_t MAGIC_BYTES = 8;
constexpr std::size_t RECORD_HEAD_BYTES = 24;
// A path longer than this is not a device's.
constexpr std::size_t MAX_PATH_BYTES = 4096;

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
	std::uint64_t offset;
	// At most CHUNK_BYTES, as journal_append wrote it.
	std::size_t length;
	off_t data_at;
};

// Reads the records that are whole and whose checksum holds into `records`;
// the largest length into `largest`. Returns 0, or -1 with errno set.
int read_records(int fd, const journal_header &header, std::vector<record> &records,
		 std::size_t &largest)
{
	off_t at = header.records_start;
	std::vector<unsigned char> data;
	largest = 0;
	for (;;) {
		unsigned char head[RECORD_HEAD_BYTES];
		int got = read_all(fd, head, sizeof head, at);
		if (got < 0)
			return -1;
		if (got == 1)
			return 0;
		std::uint64_t offset = load_le64(head);
		std::uint64_t length = load_le64(head + 8);
		if (length == 0 || length > CHUNK_BYTES || length % header.block_bytes != 0 ||
		    offset % header.block_bytes != 0 || length > header.claimed_bytes ||
		    offset > header.claimed_bytes - length)
			return 0;
		record found = {offset, static_cast<std::size_t>(length),
				at + off_t{RECORD_HEAD_BYTES}};
		data.resize(found.length);
		got = read_all(fd, data.data(), data.size(), found.data_at);
		if (got < 0)
			return -1;
		if (got == 1)
			return 0;
		std::uint64_t sum = fnv(fnv(FNV_START, head, 16), data.data(), data.size());
		if (sum != load_le64(head + 16))
			return 0;
		records.push_back(found);
		largest = std::max(largest, found.length);
		at = found.data_at + static_cast<off_t>(found.length);
	}
}

} // namespace

int journal_create(const char *path, journal_header &header)
{
	int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd < 0)
		return -1;
	std::vector<unsigned char> head(MAGIC_BYTES + 24 + header.device_path.size() + 8);
	std::memcpy(head.data(), MAGIC, MAGIC_BYTES);
	store_le64(head.data() + 8, header.claimed_bytes);
	store_le64(head.data() + 16, header.block_bytes);
	store_le64(head.data() + 24, header.device_path.size());
	std::memcpy(head.data() + 32, header.device_path.data(), header.device_path.size());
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
	store_le64(head, offset);
	store_le64(head + 8, length);
	store_le64(head + 16, fnv(fnv(FNV_START, head, 16), data, length));
	if (write_all(fd, head, sizeof head, end) != 0)
		return -1;
	return write_all(fd, data, length, end + off_t{RECORD_HEAD_BYTES});
}

int journal_sync(int fd)
{
	return fdatasync(fd);
}

int journal_read_header(int fd, journal_header &header)
{
	unsigned char head[32];
	int got = read_all(fd, head, sizeof head, 0);
	if (got < 0)
		return -1;
	if (got == 1 || std::memcmp(head, MAGIC, MAGIC_BYTES) != 0)
		return 1;
	std::uint64_t stored_path_bytes = load_le64(head + 24);
	header.claimed_bytes = load_le64(head + 8);
	header.block_bytes = load_le64(head + 16);
	if (stored_path_bytes == 0 || stored_path_bytes > MAX_PATH_BYTES ||
	    header.block_bytes < 512 || header.block_bytes > 65536 ||
	    header.claimed_bytes < header.block_bytes)
		return 1;
	auto path_bytes = static_cast<std::size_t>(stored_path_bytes);
	std::vector<unsigned char> rest(path_bytes + 8);
	got = read_all(fd, rest.data(), rest.size(), sizeof head);
	if (got < 0)
		return -1;
	if (got == 1)
		return 1;
	std::uint64_t sum = fnv(fnv(FNV_START, head, sizeof head), rest.data(), path_bytes);
	if (sum != load_le64(rest.data() + path_bytes))
		return 1;
	header.device_path.assign(reinterpret_cast<const char *>(rest.data()), path_bytes);
	header.records_start = static_cast<off_t>(sizeof head + rest.size());
	return 0;
}

int journal_restore(int fd, const journal_header &header, int device_fd, std::uint64_t &bytes)
{
	bytes = 0;
	std::vector<record> records;
	std::size_t largest = 0;
	if (read_records(fd, header, records, largest) != 0)
		return -1;
	if (records.empty())
		return 0;
	// Two buffers for direct I/O: the original, and what reads back.
	void *original = nullptr;
	void *readback = nullptr;
	int original_failed = posix_memalign(&original, BUFFER_ALIGNMENT, largest);
	int readback_failed = posix_memalign(&readback, BUFFER_ALIGNMENT, largest);
	if (original_failed != 0 || readback_failed != 0) {
		std::free(original);
		std::free(readback);
		errno = ENOMEM;
		return -1;
	}
	auto *data = static_cast<unsigned char *>(original);
	auto *check = static_cast<unsigned char *>(readback);
	int status = 0;
	// The last kept first: where two records cover the same place (a drive
	// that maps two offsets to one), the first one's original, read before
	// either was written, is what stays.
	for (auto it = records.rbegin(); it != records.rend() && status == 0; ++it) {
		if (read_all(fd, data, it->length, it->data_at) != 0 ||
		    write_all(device_fd, data, it->length, static_cast<off_t>(it->offset)) != 0)
			status = -1;
		else
			bytes += it->length;
	}
	if (status == 0 && fsync(device_fd) != 0)
		status = -1;
	// Each place must read back as its first record has it: a later
	// record of the same place was overwritten by the earlier one.
	for (auto it = records.begin(); it != records.end() && status == 0; ++it) {
		bool covered = false;
		for (auto before = records.begin(); before != it && !covered; ++before)
			covered = before->offset < it->offset + it->length &&
				  it->offset < before->offset + before->length;
		if (covered)
			continue;
		if (read_all(fd, data, it->length, it->data_at) != 0 ||
		    read_all(device_fd, check, it->length, static_cast<off_t>(it->offset)) != 0)
			status = -1;
		else if (std::memcmp(data, check, it->length) != 0) {
			errno = EIO;
			status = -1;
		}
	}
	int saved = errno;
	std::free(original);
	std::free(readback);
	errno = saved;
	return status;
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
