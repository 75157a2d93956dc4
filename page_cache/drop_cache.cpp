#include "page_cache/drop_cache.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

void drop_cache()
{
	int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
	if (fd < 0) {
		std::printf("Failed to open the file to drop the page cache %d", errno);
		return;
	}

	ssize_t written = write(fd, "3", 1);
	if (written <= 0) {
		int write_errno = errno;
		std::printf("Failed to write to drop the page cache %d %d",
			    static_cast<int>(written), write_errno);
	}

	int closed = close(fd);
	if (closed != 0) {
		int close_errno = errno;
		std::printf("Failed to close page cache file %d %d", closed, close_errno);
	}
}

int drop_file_cache(int fd)
{
	return posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}
