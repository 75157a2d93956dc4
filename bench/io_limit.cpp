// io_limit FILE MB: the I/O of a bounded run of fill_verify and nothing else,
// the yardstick for the tool's whole-run time. The same open (O_DIRECT, or
// O_DSYNC where the file system refuses it), the same two 4 MiB buffers
// aligned to 2 MiB and advised to be backed by huge pages, MB MiB written
// from offset 0 in transfers of at most 4 MiB, the same sync, the same cache
// drop, the same transfers read back. No pattern is generated per transfer (the write
// buffer holds the first block throughout) and nothing is compared.
// Prints nothing on success; exit status 0, or 1 after a message on
// standard error.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "fill_verify/megabytes.h"
#include "fill_verify/open_test_file.h"
#include "fill_verify/pattern.h"
#include "lib/chunk.h"
#include "lib/error_text.h"
#include "page_cache/drop_cache.h"

namespace
{

// Writes `target` bytes from offset 0, sizing the transfers as the write
// phase does, and like it ends early where the storage takes no more
// (ENOSPC, or a write that stores nothing), then syncs what it wrote as the
// tool does. Returns the bytes written, or -1 after a message for another
// failed write or a failed sync.
std::int64_t write_all(int fd, const unsigned char *buffer, std::uint64_t target)
{
	std::uint64_t written = 0;
	lseek64(fd, 0, SEEK_SET);
	while (written < target) {
		auto length = static_cast<std::size_t>(
		    std::min<std::uint64_t>(target - written, CHUNK_BYTES));
		ssize_t n = write(fd, buffer, length);
		if (n == 0 || (n < 0 && errno == ENOSPC))
			break;
		if (n < 0) {
			char error_text[ERROR_TEXT_BYTES];
			std::fprintf(stderr, "io_limit: write failed: %s\n",
				     fill_error_text(error_text, errno));
			return -1;
		}
		written += static_cast<std::uint64_t>(n);
	}
	if (fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS) {
		char error_text[ERROR_TEXT_BYTES];
		std::fprintf(stderr, "io_limit: sync failed: %s\n",
			     fill_error_text(error_text, errno));
		return -1;
	}
	return static_cast<std::int64_t>(written);
}

// Drops the page cache and reads `bytes` back from offset 0 in transfers of
// at most CHUNK_BYTES. Returns 0, or -1 after a message.
int read_all(int fd, unsigned char *buffer, std::uint64_t bytes)
{
	lseek64(fd, 0, SEEK_SET);
	drop_cache();
	drop_file_cache(fd);
	std::uint64_t done = 0;
	while (done < bytes) {
		auto length =
		    static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, CHUNK_BYTES));
		ssize_t n = read(fd, buffer, length);
		if (n <= 0) {
			char error_text[ERROR_TEXT_BYTES];
			std::fprintf(stderr, "io_limit: read failed: %s\n",
				     n == 0 ? "early end of file"
					    : fill_error_text(error_text, errno));
			return -1;
		}
		done += static_cast<std::uint64_t>(n);
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	int megabytes = 0;
	if (argc != 3 || read_megabytes(argv[2], megabytes) != 0 || megabytes <= 0) {
		std::fprintf(stderr, "usage: io_limit FILE MB (MB above 0)\n");
		return 1;
	}

	void *write_buffer = nullptr;
	void *read_buffer = nullptr;
	int write_failed = posix_memalign(&write_buffer, HUGE_PAGE_ALIGNMENT, CHUNK_BYTES);
	int read_failed = posix_memalign(&read_buffer, HUGE_PAGE_ALIGNMENT, CHUNK_BYTES);
	if (write_failed != 0 || read_failed != 0) {
		std::fprintf(stderr, "io_limit: no memory for the buffers\n");
		return 1;
	}
	advise_huge_pages(write_buffer);
	advise_huge_pages(read_buffer);

	// Data like the tool's, made once.
	seed = SEED_START;
	fill_pattern_block(static_cast<unsigned char *>(write_buffer));

	int status = 1;
	int fd = open_test_file(argv[1]);
	if (fd >= 0) {
		std::int64_t written = write_all(fd, static_cast<unsigned char *>(write_buffer),
						 static_cast<std::uint64_t>(megabytes) * 1048576);
		if (written >= 0 && read_all(fd, static_cast<unsigned char *>(read_buffer),
					     static_cast<std::uint64_t>(written)) == 0)
			status = 0;
		close(fd);
	} else {
		std::fprintf(stderr, "\nio_limit: cannot open %s\n", argv[1]);
	}
	std::free(write_buffer);
	std::free(read_buffer);
	return status;
}
