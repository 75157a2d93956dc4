#include "fill_verify/write_phase.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "fill_verify/chunk.h"
#include "fill_verify/error_text.h"
#include "fill_verify/pattern.h"

int run_write_phase(int fd, unsigned char *pattern, std::uint64_t write_target,
		    std::uint64_t &bytes_written)
{
	char error_text[ERROR_TEXT_BYTES];

	if (lseek64(fd, 0, SEEK_SET) != 0) {
		int seek_errno = errno;
		std::printf("failed to set write offset %d %s\n", seek_errno,
			    fill_error_text(error_text, seek_errno));
	}

	seed = SEED_START;
	bytes_written = 0;
	for (;;) {
		std::size_t length = CHUNK_BYTES;
		if (write_target > 0) {
			if (bytes_written >= write_target)
				return 0;
			length = static_cast<std::size_t>(
			    std::min<std::uint64_t>(write_target - bytes_written, CHUNK_BYTES));
		}

		// Always a whole block, so the reader can regenerate it per transfer.
		fill_pattern_block(pattern);
		ssize_t written = write(fd, pattern, length);
		if (written > 0) {
			// A short count is not completed: the rest of the block is
			// dropped and the next write starts with the next block.
			bytes_written += static_cast<std::uint64_t>(written);
			continue;
		}

		// A write that stores nothing would repeat for ever: like ENOSPC,
		// the storage takes no more, and what it took is verified.
		int write_errno = errno;
		if (written == 0 || write_errno == ENOSPC) {
			std::puts("File system full");
			return 0;
		}
		std::printf("failed to write %d %s\n", write_errno,
			    fill_error_text(error_text, write_errno));
		return -1;
	}
}
