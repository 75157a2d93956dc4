#include "fill_verify/read_back.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "fill_verify/pattern.h"
#include "fill_verify/progress.h"
#include "lib/chunk.h"
#include "lib/error_text.h"
#include "page_cache/drop_cache.h"
#include "page_cache/resident.h"

int run_read_back(int fd, unsigned char *pattern, unsigned char *read_buffer,
		  std::uint64_t bytes_to_verify)
{
	if (lseek64(fd, 0, SEEK_SET) != 0) {
		char error_text[ERROR_TEXT_BYTES];
		int seek_errno = errno;
		std::printf("failed to set read offset %d %s\n", seek_errno,
			    fill_error_text(error_text, seek_errno));
	}

	// So that the reads below come from the storage, not from memory. The
	// file's own pages go even where the system-wide drop is refused; its
	// data was written synchronously, so they are clean.
	drop_cache();
	drop_file_cache(fd);

	// Without direct I/O the reads come through the page cache, and pages
	// that another process maps are never evicted: reading them would
	// compare memory with memory.
	int flags = fcntl(fd, F_GETFL);
	std::uint64_t resident = flags >= 0 && (flags & O_DIRECT) == 0
				     ? resident_after_eviction(fd, bytes_to_verify)
				     : 0;
	if (resident != 0) {
		std::fprintf(stderr,
			     "fill_verify: %llu bytes of the test file stayed in memory after the "
			     "cache drop, so their read-back would not reach the storage: another "
			     "process maps the file; stop it (fuser -v PATH names it) and run "
			     "again\n",
			     static_cast<unsigned long long>(resident));
		std::printf("read-back: %llu bytes of the file stayed in memory after the cache "
			    "drop (another process maps them?): their reads would not reach the "
			    "storage\n",
			    static_cast<unsigned long long>(resident));
		return -1;
	}

	seed = SEED_START;
	std::uint64_t verified = 0;
	progress_phase("reading back", bytes_to_verify);
	while (verified < bytes_to_verify) {
		auto length = static_cast<std::size_t>(
		    std::min<std::uint64_t>(bytes_to_verify - verified, CHUNK_BYTES));

		// The chunk is compared with its block as the block is
		// generated, without storing it; every read takes one whole block
		// of the stream, as every write did. Only a chunk that differs
		// has its block stored, for the listing.
		std::uint64_t block_start = seed;
		ssize_t n = read(fd, read_buffer, length);
		std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
		bool matched = matches_pattern_block(read_buffer, got);

		// A failed read, or end of file before all written bytes came
		// back: either way the storage did not return what it took.
		if (n <= 0) {
			int read_errno = errno;
			progress_phase_done();
			if (n < 0) {
				char error_text[ERROR_TEXT_BYTES];
				std::fprintf(stderr,
					     "fill_verify: reading back failed at byte %llu of the "
					     "file (%s): the storage did not return what it took\n",
					     static_cast<unsigned long long>(verified),
					     fill_error_text(error_text, read_errno));
			} else {
				std::fprintf(stderr,
					     "fill_verify: the file ended at byte %llu, before the "
					     "%llu bytes written: it was shortened, or the storage "
					     "lost them\n",
					     static_cast<unsigned long long>(verified),
					     static_cast<unsigned long long>(bytes_to_verify));
			}
			std::puts("Read back failed to match");
			return -1;
		}

		if (!matched) {
			progress_phase_done();
			seed = block_start;
			fill_pattern_block(pattern);
			list_differences(pattern, read_buffer, got);
			progress.first_difference =
			    verified + first_difference(pattern, read_buffer, got);
			std::puts("Read back failed to match");
			return -1;
		}
		verified += got;
		progress_verified(verified);
	}
	progress_phase_done();
	return 0;
}

namespace
{

// A byte as a signed 8-bit value widened to int: 0x80 and above become
// negative, and so print as ffffffXX with %x.
int signed_byte(unsigned char byte)
{
	return byte < 0x80 ? byte : byte - 0x100;
}

} // namespace

std::size_t first_difference(const unsigned char *pattern, const unsigned char *read_buffer,
			     std::size_t n)
{
	std::size_t i = 0;
	while (i < n && pattern[i] == read_buffer[i])
		++i;
	return i;
}

void list_differences(const unsigned char *pattern, const unsigned char *read_buffer, std::size_t n)
{
	int differences = 0;
	for (std::size_t i = 0; i < n; i++) {
		int expected = signed_byte(pattern[i]);
		int found = signed_byte(read_buffer[i]);
		if (expected == found)
			continue;

		std::printf("Original 0x%x ReadBack 0x%x index %lld\n",
			    static_cast<unsigned>(expected), static_cast<unsigned>(found),
			    static_cast<long long>(i));
		if (++differences > MAX_LISTED_DIFFERENCES) {
			std::printf("More than %d differences", MAX_LISTED_DIFFERENCES);
			return;
		}
	}
}
