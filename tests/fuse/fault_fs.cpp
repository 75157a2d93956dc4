// fault_fs: a FUSE file system that keeps a flat directory of regular files
// in memory and misbehaves the way failing or counterfeit storage does. Each
// fault is chosen per mount with an -o option; all offsets are absolute file
// offsets in bytes and apply to every file of the mount:
//
//   wrap=R            counterfeit capacity: only R bytes are real, a write at
//                     offset o lands at o mod R, while statfs reports the
//                     claimed capacity (enospc_at, or 1 TiB) as free
//   drop_from=D       a write at or beyond D reports success and stores
//                     nothing; those bytes read back as zeros
//   drop_after=N      once N bytes have been written to the mount, every
//                     write reports success and stores nothing (a card
//                     that turned read-only without a word)
//   lose_from=L       bytes that land at or beyond L (after wrap=R) are not
//                     kept: with wrap, a chain of a wrap and lost writes
//                     below it
//   cache=K           a drive-side cache of the last K bytes written, in
//                     4 KiB blocks by the offset they were written at, served
//                     to reads before what is kept; SIGUSR1 to the daemon
//                     empties it (to read what is really kept)
//   write_delay_us=U  every write request first sleeps U microseconds;
//                     SIGUSR2 to the daemon holds every write request
//                     until the next SIGUSR2 (a writer waits in the kernel
//                     at a point of the test's choosing)
//   change_at=X       bytes from X on read back inverted (XOR 0xff) ...
//   change_bytes=K    ... K of them (default 1); what is stored stays right
//   write_eio_at=W    the write request that covers W fails with EIO
//   misdirect_at=X    misdirected writes: the write request that covers X
//   misdirect_to=Y    reports success, but its data lands from offset Y on,
//                     and its own place keeps what it had
//   read_eio_at=V     the read request that covers V fails with EIO
//   enospc_at=S       the write that crosses S stores the part below S and
//                     returns that short count; writes at or beyond S get
//                     ENOSPC
//   full_errno=N      the error of the writes past enospc_at instead of
//                     ENOSPC (122, EDQUOT: a user's quota is used up)
//   short_reads       every read returns at most half of what was asked
//   eof_at=Z          reads return nothing at or past Z (the read that
//                     crosses Z stops at Z), while the size stays as written
//   read_log=FILE     appends "OFFSET LENGTH" for each read request to FILE
//   write_log=FILE    the same for each write request
//   refuse_direct     an open or create with O_DIRECT fails with EINVAL
//   serve_direct      every open is answered with direct_io: reads and writes
//                     bypass the page cache and short counts reach the caller
//   keep_cache        the kernel keeps cached pages while the size and times
//                     change (no automatic invalidation); use with
//                     kernel_cache and long attr_timeout/entry_timeout to
//                     keep written pages cached until they are evicted
//
// The kernel sends a large transfer as several requests of at most 1 MiB;
// asynchronous direct I/O is turned off so that they come one after the other
// and a short or failed piece ends the transfer as it would on a disk.
//
// What a cheap USB stick would charge for the requests that reach the mount
// is counted with tests/unit/cost_model.h, which says how pieces join into
// requests: the mount is one drive, the offsets of all its files one
// address space. A request is counted with the bytes it was answered with;
// one that fails counts nothing. The model's parameters:
//
//   write_rate=B      bytes written per second (default 15 MiB/s)
//   read_rate=B       bytes read per second (default 30 MiB/s)
//   write_seek_us=U   the price of a write that does not start where the
//                     last write ended, in microseconds (default 3000)
//   read_seek_us=U    the same for a read (default 300)
//
// The file /.cost (in no listing) reads as "NAME VALUE" lines: write_ and
// read_ requests, nonsequential, bytes and pieces (as they arrived), then
// modelled_seconds. Writing it or truncating it (`: > MOUNT/.cost`) sets the
// counters to zero; its own reads and writes are not counted.
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <list>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "../unit/cost_model.h"

namespace
{

// An offset option that was not given.
constexpr unsigned long long NOT_SET = ULLONG_MAX;
constexpr unsigned long long DEFAULT_CAPACITY = 1ULL << 40;
constexpr unsigned long long BLOCK = 4096;
// Kept bytes are held in chunks of this size, made at their first write.
constexpr std::uint64_t CHUNK = 65536;
// The counters' file.
constexpr const char *COST_PATH = "/.cost";

// The mount's faults, filled by fuse_opt_parse from the -o options.
struct fault_settings {
	unsigned long long wrap = NOT_SET;
	unsigned long long drop_from = NOT_SET;
	unsigned long long drop_after = NOT_SET;
	unsigned long long lose_from = NOT_SET;
	unsigned long long cache = 0;
	unsigned long long write_delay_us = 0;
	unsigned long long change_at = NOT_SET;
	unsigned long long change_bytes = 1;
	unsigned long long write_eio_at = NOT_SET;
	unsigned long long misdirect_at = NOT_SET;
	unsigned long long misdirect_to = NOT_SET;
	unsigned long long read_eio_at = NOT_SET;
	unsigned long long enospc_at = NOT_SET;
	unsigned long long full_errno = ENOSPC;
	unsigned long long eof_at = NOT_SET;
	int short_reads = 0;
	int refuse_direct = 0;
	int serve_direct = 0;
	int keep_cache = 0;
	char *read_log = nullptr;
	char *write_log = nullptr;
	cost_model model;
};

#define FAULT_OPTION(name, field, value)                                                           \
	{                                                                                          \
		name, offsetof(fault_settings, field), value                                       \
	}

const fuse_opt fault_options[] = {
    FAULT_OPTION("wrap=%llu", wrap, 0),
    FAULT_OPTION("drop_from=%llu", drop_from, 0),
    FAULT_OPTION("drop_after=%llu", drop_after, 0),
    FAULT_OPTION("lose_from=%llu", lose_from, 0),
    FAULT_OPTION("cache=%llu", cache, 0),
    FAULT_OPTION("write_delay_us=%llu", write_delay_us, 0),
    FAULT_OPTION("change_at=%llu", change_at, 0),
    FAULT_OPTION("change_bytes=%llu", change_bytes, 0),
    FAULT_OPTION("write_eio_at=%llu", write_eio_at, 0),
    FAULT_OPTION("misdirect_at=%llu", misdirect_at, 0),
    FAULT_OPTION("misdirect_to=%llu", misdirect_to, 0),
    FAULT_OPTION("read_eio_at=%llu", read_eio_at, 0),
    FAULT_OPTION("enospc_at=%llu", enospc_at, 0),
    FAULT_OPTION("full_errno=%llu", full_errno, 0),
    FAULT_OPTION("eof_at=%llu", eof_at, 0),
    FAULT_OPTION("short_reads", short_reads, 1),
    FAULT_OPTION("refuse_direct", refuse_direct, 1),
    FAULT_OPTION("serve_direct", serve_direct, 1),
    FAULT_OPTION("keep_cache", keep_cache, 1),
    FAULT_OPTION("read_log=%s", read_log, 0),
    FAULT_OPTION("write_log=%s", write_log, 0),
    FAULT_OPTION("write_rate=%llu", model.write_bytes_per_second, 0),
    FAULT_OPTION("read_rate=%llu", model.read_bytes_per_second, 0),
    FAULT_OPTION("write_seek_us=%llu", model.write_seek_us, 0),
    FAULT_OPTION("read_seek_us=%llu", model.read_seek_us, 0),
    FUSE_OPT_END,
};

// One file: the bytes actually kept (R of them with wrap) in chunks by their
// place / CHUNK, a place in no chunk holding 0, and the size the file
// claims, which covers every write that reported success.
struct stored_file {
	std::map<std::uint64_t, std::vector<unsigned char>> chunks;
	std::uint64_t size = 0;
	// The drive-side cache: blocks by the offset they were written at,
	// the last written first.
	std::list<std::pair<std::uint64_t, std::vector<unsigned char>>> cached;
	std::unordered_map<std::uint64_t, decltype(cached)::iterator> cache_index;
	uid_t uid = 0;
	gid_t gid = 0;
};

fault_settings settings;
std::map<std::string, stored_file> files;
std::mutex files_lock;
int read_log_fd = -1;
int write_log_fd = -1;
cost_counters cost;
timespec mount_time;
volatile std::sig_atomic_t cache_drop_asked = 0;

volatile std::sig_atomic_t writes_held = 0;
// Bytes written to the mount so far (for drop_after).
unsigned long long written_total = 0;

void ask_cache_drop(int signal)
{
	(void)signal;
	cache_drop_asked = 1;
}

void toggle_writes_held(int signal)
{
	(void)signal;
	writes_held = writes_held == 0 ? 1 : 0;
}

// Whether `point` (unless NOT_SET) lies in the `length` bytes from `offset`.
bool covers(std::uint64_t offset, std::uint64_t length, unsigned long long point)
{
	return point != NOT_SET && point >= offset && point - offset < length;
}

stored_file *find_file(const char *path)
{
	auto found = files.find(path);
	return found == files.end() ? nullptr : &found->second;
}

// Where the bytes at file offset `offset` are kept (`place`): the offset
// itself, or modulo the counterfeit capacity. Returns how many of the
// `length` bytes from there are kept in one run, up to the capacity's end.
std::size_t wrapped_piece(std::uint64_t offset, std::size_t length, std::uint64_t &place)
{
	place = offset;
	if (settings.wrap == NOT_SET)
		return length;
	place = offset % settings.wrap;
	return static_cast<std::size_t>(std::min<std::uint64_t>(length, settings.wrap - place));
}

// Keeps `length` bytes from `data` at file offset `offset`, where the
// counterfeit capacity (if any) puts them, but none that land at or past
// lose_from.
void store(stored_file &file, const char *data, std::size_t length, std::uint64_t offset)
{
	while (length > 0) {
		std::uint64_t place = 0;
		std::size_t piece = wrapped_piece(offset, length, place);
		std::size_t kept = piece;
		if (settings.lose_from != NOT_SET)
			kept = place >= settings.lose_from
				   ? 0
				   : static_cast<std::size_t>(std::min<std::uint64_t>(
					 piece, settings.lose_from - place));
		for (std::size_t done = 0; done < kept;) {
			std::uint64_t at = place + done;
			std::vector<unsigned char> &chunk = file.chunks[at / CHUNK];
			if (chunk.empty())
				chunk.resize(CHUNK);
			std::size_t part = static_cast<std::size_t>(
			    std::min<std::uint64_t>(kept - done, CHUNK - at % CHUNK));
			std::memcpy(chunk.data() + at % CHUNK, data + done, part);
			done += part;
		}
		data += piece;
		offset += piece;
		length -= piece;
	}
}

// Copies the `length` bytes kept for file offset `offset` into `to`: 0
// where nothing was kept.
void load(const stored_file &file, std::uint64_t offset, char *to, std::size_t length)
{
	while (length > 0) {
		std::uint64_t place = 0;
		std::size_t piece = wrapped_piece(offset, length, place);
		for (std::size_t done = 0; done < piece;) {
			std::uint64_t at = place + done;
			std::size_t part = static_cast<std::size_t>(
			    std::min<std::uint64_t>(piece - done, CHUNK - at % CHUNK));
			auto chunk = file.chunks.find(at / CHUNK);
			if (chunk == file.chunks.end())
				std::memset(to + done, 0, part);
			else
				std::memcpy(to + done, chunk->second.data() + at % CHUNK, part);
			done += part;
		}
		to += piece;
		offset += piece;
		length -= piece;
	}
}

// Empties every file's cache when SIGUSR1 asked for it.
void drop_caches_if_asked()
{
	if (cache_drop_asked == 0)
		return;
	cache_drop_asked = 0;
	for (auto &entry : files) {
		entry.second.cached.clear();
		entry.second.cache_index.clear();
	}
}

// Keeps the blocks a write of `length` bytes at `offset` touched in the
// cache, as a read would now see them, the oldest leaving past `cache`.
void cache_write(stored_file &file, const char *data, std::size_t length, std::uint64_t offset)
{
	std::uint64_t most = settings.cache / BLOCK;
	for (std::uint64_t block = offset / BLOCK; block * BLOCK < offset + length; block++) {
		std::uint64_t start = block * BLOCK;
		std::vector<unsigned char> content(BLOCK);
		auto found = file.cache_index.find(block);
		if (found != file.cache_index.end()) {
			content = std::move(found->second->second);
			file.cached.erase(found->second);
		} else {
			load(file, start, reinterpret_cast<char *>(content.data()), BLOCK);
		}
		std::uint64_t from = std::max<std::uint64_t>(start, offset);
		std::uint64_t to = std::min<std::uint64_t>(start + BLOCK, offset + length);
		std::memcpy(content.data() + (from - start), data + (from - offset), to - from);
		file.cached.emplace_front(block, std::move(content));
		file.cache_index[block] = file.cached.begin();
		while (file.cached.size() > most) {
			file.cache_index.erase(file.cached.back().first);
			file.cached.pop_back();
		}
	}
}

// Overlays on the `length` bytes read at `offset` into `to` what the cache
// holds of them.
void cache_read(const stored_file &file, std::uint64_t offset, char *to, std::size_t length)
{
	for (std::uint64_t block = offset / BLOCK; block * BLOCK < offset + length; block++) {
		auto found = file.cache_index.find(block);
		if (found == file.cache_index.end())
			continue;
		std::uint64_t start = block * BLOCK;
		std::uint64_t from = std::max<std::uint64_t>(start, offset);
		std::uint64_t end = std::min<std::uint64_t>(start + BLOCK, offset + length);
		std::memcpy(to + (from - offset), found->second->second.data() + (from - start),
			    end - from);
	}
}

// Appends "OFFSET LENGTH" to the log `fd`, if there is one.
void log_request(int fd, std::uint64_t offset, std::size_t length)
{
	if (fd < 0)
		return;
	char line[64];
	int n = std::snprintf(line, sizeof line, "%llu %zu\n",
			      static_cast<unsigned long long>(offset), length);
	if (n > 0 && write(fd, line, static_cast<std::size_t>(n)) != n)
		std::perror("fault_fs: request log");
}

bool is_cost_file(const char *path)
{
	return std::strcmp(path, COST_PATH) == 0;
}

// The counters' file as it reads now.
std::string cost_text()
{
	std::string text;
	for (auto [name, kind] : {std::pair{"write", &cost.writes}, std::pair{"read", &cost.reads}})
		for (auto [field, value] :
		     {std::pair{"_requests ", kind->requests},
		      std::pair{"_nonsequential ", kind->nonsequential},
		      std::pair{"_bytes ", kind->bytes}, std::pair{"_pieces ", kind->pieces}})
			text += std::string(name) + field + std::to_string(value) + "\n";
	// to_string prints six decimals, as "%f" does.
	return text + "modelled_seconds " + std::to_string(cost_seconds(cost, settings.model)) +
	       "\n";
}

void *fs_init(fuse_conn_info *conn, fuse_config *config)
{
	(void)config;
	conn->want &= ~static_cast<unsigned>(FUSE_CAP_ASYNC_DIO);
	if (settings.keep_cache != 0)
		conn->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
	return nullptr;
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *info)
{
	(void)info;
	std::lock_guard<std::mutex> guard(files_lock);
	*st = {};
	st->st_atim = st->st_mtim = st->st_ctim = mount_time;
	if (std::strcmp(path, "/") == 0) {
		st->st_mode = S_IFDIR | 0777;
		st->st_nlink = 2;
		return 0;
	}
	if (is_cost_file(path)) {
		st->st_mode = S_IFREG | 0666;
		st->st_nlink = 1;
		return 0;
	}
	stored_file *file = find_file(path);
	if (file == nullptr)
		return -ENOENT;
	st->st_mode = S_IFREG | 0666;
	st->st_nlink = 1;
	st->st_uid = file->uid;
	st->st_gid = file->gid;
	st->st_size = static_cast<off_t>(file->size);
	st->st_blocks = static_cast<blkcnt_t>((file->size + 511) / 512);
	st->st_blksize = BLOCK;
	return 0;
}

int fs_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t offset,
	       fuse_file_info *info, fuse_readdir_flags flags)
{
	(void)offset;
	(void)info;
	(void)flags;
	if (std::strcmp(path, "/") != 0)
		return -ENOTDIR;
	std::lock_guard<std::mutex> guard(files_lock);
	fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
	fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
	for (const auto &entry : files)
		fill(buffer, entry.first.c_str() + 1, nullptr, 0,
		     static_cast<fuse_fill_dir_flags>(0));
	return 0;
}

// Refuses O_DIRECT or answers with direct_io, as the mount asks.
int choose_io_path(fuse_file_info *info)
{
	if (settings.refuse_direct != 0 && (info->flags & O_DIRECT) != 0)
		return -EINVAL;
	if (settings.serve_direct != 0)
		info->direct_io = 1;
	return 0;
}

int fs_create(const char *path, mode_t mode, fuse_file_info *info)
{
	(void)mode;
	if (std::strchr(path + 1, '/') != nullptr)
		return -ENOENT;
	if (is_cost_file(path))
		return -EEXIST;
	int refused = choose_io_path(info);
	if (refused != 0)
		return refused;
	std::lock_guard<std::mutex> guard(files_lock);
	stored_file &file = files[path];
	file.uid = fuse_get_context()->uid;
	file.gid = fuse_get_context()->gid;
	return 0;
}

int fs_open(const char *path, fuse_file_info *info)
{
	// Its size is not known beforehand: read it to its end. Opened with
	// O_TRUNC (which libfuse passes here rather than as a truncate), it
	// starts again from zero.
	if (is_cost_file(path)) {
		info->direct_io = 1;
		if ((info->flags & O_TRUNC) != 0) {
			std::lock_guard<std::mutex> guard(files_lock);
			cost = {};
		}
		return 0;
	}
	{
		std::lock_guard<std::mutex> guard(files_lock);
		if (find_file(path) == nullptr)
			return -ENOENT;
	}
	return choose_io_path(info);
}

int fs_truncate(const char *path, off_t size, fuse_file_info *info)
{
	(void)info;
	std::lock_guard<std::mutex> guard(files_lock);
	if (is_cost_file(path)) {
		cost = {};
		return 0;
	}
	stored_file *file = find_file(path);
	if (file == nullptr)
		return -ENOENT;
	auto new_size = static_cast<std::uint64_t>(size);
	// What lies past the new size is gone (but not from a wrapped drive,
	// where it is the same place as something below).
	if (settings.wrap == NOT_SET) {
		file->chunks.erase(file->chunks.lower_bound((new_size + CHUNK - 1) / CHUNK),
				   file->chunks.end());
		auto last = file->chunks.find(new_size / CHUNK);
		if (last != file->chunks.end())
			std::memset(last->second.data() + new_size % CHUNK, 0,
				    CHUNK - new_size % CHUNK);
	}
	file->size = new_size;
	return 0;
}

int fs_unlink(const char *path)
{
	std::lock_guard<std::mutex> guard(files_lock);
	if (is_cost_file(path))
		return -EPERM;
	return files.erase(path) == 1 ? 0 : -ENOENT;
}

int fs_read(const char *path, char *buffer, std::size_t length, off_t offset, fuse_file_info *info)
{
	(void)info;
	std::lock_guard<std::mutex> guard(files_lock);
	auto start = static_cast<std::uint64_t>(offset);
	if (is_cost_file(path)) {
		std::string text = cost_text();
		if (start >= text.size())
			return 0;
		length = std::min<std::size_t>(length, text.size() - start);
		std::memcpy(buffer, text.data() + start, length);
		return static_cast<int>(length);
	}
	log_request(read_log_fd, start, length);
	stored_file *file = find_file(path);
	if (file == nullptr)
		return -ENOENT;
	if (covers(start, length, settings.read_eio_at))
		return -EIO;

	std::uint64_t end = std::min<std::uint64_t>(file->size, settings.eof_at);
	if (start >= end)
		return 0;
	length = static_cast<std::size_t>(std::min<std::uint64_t>(length, end - start));
	if (settings.short_reads != 0 && length > 1)
		length /= 2;

	drop_caches_if_asked();
	load(*file, start, buffer, length);
	if (settings.cache != 0)
		cache_read(*file, start, buffer, length);
	// The run of changed bytes: what comes back differs from what was kept.
	if (settings.change_at != NOT_SET)
		for (std::size_t i = 0; i < length; i++)
			if (covers(settings.change_at, settings.change_bytes, start + i))
				buffer[i] = static_cast<char>(buffer[i] ^ 0xff);
	cost_account(cost, start, length, false);
	return static_cast<int>(length);
}

int fs_write(const char *path, const char *data, std::size_t length, off_t offset,
	     fuse_file_info *info)
{
	(void)info;
	if (is_cost_file(path)) {
		std::lock_guard<std::mutex> guard(files_lock);
		cost = {};
		return static_cast<int>(length);
	}
	while (writes_held != 0) {
		timespec pause = {0, 1000000};
		nanosleep(&pause, nullptr);
	}
	std::lock_guard<std::mutex> guard(files_lock);
	auto start = static_cast<std::uint64_t>(offset);
	log_request(write_log_fd, start, length);
	stored_file *file = find_file(path);
	if (file == nullptr)
		return -ENOENT;
	if (covers(start, length, settings.write_eio_at))
		return -EIO;
	if (settings.enospc_at != NOT_SET) {
		if (start >= settings.enospc_at)
			return -static_cast<int>(settings.full_errno);
		length = static_cast<std::size_t>(
		    std::min<std::uint64_t>(length, settings.enospc_at - start));
	}

	// Below D the bytes are kept; from D on they are only counted. Past
	// drop_after bytes written, nothing is kept.
	std::size_t kept = length;
	if (written_total >= settings.drop_after)
		kept = 0;
	written_total += length;
	if (settings.drop_from != NOT_SET && kept != 0)
		kept = start >= settings.drop_from
			   ? 0
			   : static_cast<std::size_t>(
				 std::min<std::uint64_t>(length, settings.drop_from - start));
	// A misdirected request lands elsewhere; the size still grows as if
	// it had landed where it was sent.
	std::uint64_t landing = start;
	if (covers(start, length, settings.misdirect_at))
		landing = settings.misdirect_to;
	if (settings.write_delay_us != 0) {
		timespec delay = {static_cast<time_t>(settings.write_delay_us / 1000000),
				  static_cast<long>(settings.write_delay_us % 1000000 * 1000)};
		nanosleep(&delay, nullptr);
	}
	drop_caches_if_asked();
	store(*file, data, kept, landing);
	if (settings.cache != 0)
		cache_write(*file, data, length, start);
	file->size = std::max<std::uint64_t>(file->size, start + length);
	cost_account(cost, start, length, true);
	return static_cast<int>(length);
}

int fs_statfs(const char *path, struct statvfs *st)
{
	(void)path;
	std::lock_guard<std::mutex> guard(files_lock);
	unsigned long long capacity =
	    settings.enospc_at != NOT_SET ? settings.enospc_at : DEFAULT_CAPACITY;
	unsigned long long used = std::accumulate(
	    files.begin(), files.end(), 0ULL,
	    [](unsigned long long sum, const auto &entry) { return sum + entry.second.size; });
	*st = {};
	st->f_bsize = BLOCK;
	st->f_frsize = BLOCK;
	st->f_blocks = capacity / BLOCK;
	st->f_bfree = st->f_bavail = used < capacity ? (capacity - used) / BLOCK : 0;
	st->f_files = st->f_ffree = 1024;
	st->f_namemax = 255;
	return 0;
}

// Every write is kept as soon as it returns: nothing to flush.
int fs_fsync(const char *path, int data_only, fuse_file_info *info)
{
	(void)path;
	(void)data_only;
	(void)info;
	return 0;
}

int fs_utimens(const char *path, const timespec times[2], fuse_file_info *info)
{
	(void)times;
	(void)info;
	std::lock_guard<std::mutex> guard(files_lock);
	return std::strcmp(path, "/") == 0 || find_file(path) != nullptr ? 0 : -ENOENT;
}

} // namespace

int main(int argc, char **argv)
{
	fuse_args args = FUSE_ARGS_INIT(argc, argv);
	if (fuse_opt_parse(&args, &settings, fault_options, nullptr) != 0)
		return 1;
	if ((settings.misdirect_at == NOT_SET) != (settings.misdirect_to == NOT_SET)) {
		std::fprintf(stderr, "fault_fs: misdirect_at and misdirect_to go together\n");
		return 1;
	}
	if (settings.wrap == 0) {
		std::fprintf(stderr, "fault_fs: wrap must be at least 1\n");
		return 1;
	}
	if (settings.model.write_bytes_per_second == 0 ||
	    settings.model.read_bytes_per_second == 0) {
		std::fprintf(stderr, "fault_fs: write_rate and read_rate must be at least 1\n");
		return 1;
	}
	clock_gettime(CLOCK_REALTIME, &mount_time);
	std::signal(SIGUSR1, ask_cache_drop);
	std::signal(SIGUSR2, toggle_writes_held);
	for (auto [name, fd] : {std::pair{settings.read_log, &read_log_fd},
				std::pair{settings.write_log, &write_log_fd}}) {
		if (name == nullptr)
			continue;
		*fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
		if (*fd < 0) {
			std::perror(name);
			return 1;
		}
	}
	fuse_operations operations{};
	operations.init = fs_init;
	operations.getattr = fs_getattr;
	operations.readdir = fs_readdir;
	operations.create = fs_create;
	operations.open = fs_open;
	operations.truncate = fs_truncate;
	operations.utimens = fs_utimens;
	operations.unlink = fs_unlink;
	operations.read = fs_read;
	operations.write = fs_write;
	operations.fsync = fs_fsync;
	operations.statfs = fs_statfs;
	int status = fuse_main(args.argc, args.argv, &operations, nullptr);
	fuse_opt_free_args(&args);
	return status;
}
