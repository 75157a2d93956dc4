/*
 * Evicts cached pages either system-wide through procfs or for one descriptor through
 * posix_fadvise. The first reports failures on both standard error and standard output but returns
 * nothing, so its caller cannot tell whether eviction happened. The second prints nothing and
 * hands back the error number.
 */
#include "page_cache/drop_cache.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "lib/error_text.h"

void drop_cache()
{
	int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
	if (fd < 0) {
		// Copied at once, because the library calls below may change errno; the choice of message
		// and both outputs use this copy.
		int open_errno = errno;
		char error_text[ERROR_TEXT_BYTES];
		fill_error_text(error_text, open_errno);
		if (open_errno == EACCES || open_errno == EPERM)
			std::fprintf(
			    stderr,
			    "fill_verify: dropping the page cache needs root (%s): run with "
			    "sudo; the run goes on, evicting only the test file's own "
			    "pages\n",
			    error_text);
		else
			std::fprintf(
			    stderr,
			    "fill_verify: the page cache could not be dropped: opening "
			    "/proc/sys/vm/drop_caches failed (%s); the run goes on, evicting "
			    "only the test file's own pages\n",
			    error_text);
		std::printf("Failed to open the file to drop the page cache %d", open_errno);
		return;
	}

	ssize_t written = write(fd, "3", 1);
	if (written <= 0) {
		int write_errno = errno;
		char error_text[ERROR_TEXT_BYTES];
		std::fprintf(stderr,
			     "fill_verify: the page cache could not be dropped: writing 3 to "
			     "/proc/sys/vm/drop_caches failed (%s); the run goes on, evicting only "
			     "the test file's own pages\n",
			     fill_error_text(error_text, write_errno));
		std::printf("Failed to write to drop the page cache %d %d",
			    static_cast<int>(written), write_errno);
	}

	// Reached after a failed write as well, so the descriptor is closed on both paths.
	int closed = close(fd);
	if (closed != 0) {
		int close_errno = errno;
		char error_text[ERROR_TEXT_BYTES];
		std::fprintf(stderr,
			     "fill_verify: closing /proc/sys/vm/drop_caches failed (%s); the run "
			     "goes on\n",
			     fill_error_text(error_text, close_errno));
		std::printf("Failed to close page cache file %d %d", closed, close_errno);
	}
}

int drop_file_cache(int fd)
{
	// A length of 0 means up to the end of the file. The error arrives as the return value, not in
	// errno.
	return posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}
