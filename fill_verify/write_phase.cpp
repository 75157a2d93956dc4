#include "fill_verify/write_phase.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "fill_verify/pattern.h"
#include "fill_verify/progress.h"
#include "lib/chunk.h"
#include "lib/error_text.h"

namespace
{

// Makes what was written durable before it is read back: a file system may
// accept O_DIRECT and still buffer the writes (ext4 with data=journal), and a
// drive keeps a volatile cache. A write-back error that no write call saw
// shows here. A special file with nothing to sync (EINVAL, EROFS from a
// character device) is not a failure.
// Returns 0, or -1 after printing the error.
int sync_written_data(int fd)
{
	if (fdatasync(fd) == 0)
		return 0;
	int sync_errno = errno;
	struct stat status;
	if ((sync_errno == EINVAL || sync_errno == EROFS) && fstat(fd, &status) == 0 &&
	    !S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode))
		return 0;
	char error_text[ERROR_TEXT_BYTES];
	fill_error_text(error_text, sync_errno);
	std::fprintf(stderr,
		     "fill_verify: syncing the written data failed (%s): the storage did not keep "
		     "what it took; nothing was read back\n",
		     error_text);
	std::printf("failed to sync %d %s\n", sync_errno, error_text);
	return -1;
}

} // namespace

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
			if (bytes_written >= write_target) {
				progress_phase_done();
				return sync_written_data(fd);
			}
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
			progress_written(bytes_written);
			continue;
		}

		// A write that stores nothing would repeat for ever: like ENOSPC,
		// the storage takes no more, and what it took is verified. So does
		// a limit on this file (EFBIG: the process's file-size limit, FAT's
		// 4 GiB) or on its owner (EDQUOT: a quota): no more room for it.
		int write_errno = errno;
		progress_phase_done();
		bool file_limit = written != 0 && (write_errno == EFBIG || write_errno == EDQUOT);
		if (file_limit)
			std::printf("the file can grow no further at %llu bytes: %d %s\n",
				    static_cast<unsigned long long>(bytes_written), write_errno,
				    fill_error_text(error_text, write_errno));
		if (written == 0 || write_errno == ENOSPC || file_limit) {
			std::puts("File system full");
			return sync_written_data(fd);
		}
		fill_error_text(error_text, write_errno);
		std::fprintf(
		    stderr,
		    "fill_verify: writing failed at byte %llu of the file (%s): the storage "
		    "refused the data; nothing after it was tested\n",
		    static_cast<unsigned long long>(bytes_written), error_text);
		std::printf("failed to write %d %s\n", write_errno, error_text);
		return -1;
	}
}
