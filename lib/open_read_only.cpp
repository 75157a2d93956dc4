#include "lib/open_read_only.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

int open_read_only(const char *path, bool &direct)
{
	// O_NONBLOCK: an open of a FIFO for reading would otherwise wait for a
	// writer; the caller refuses such targets once it can fstat them.
	const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
	direct = true;
	int fd = open(path, flags | O_DIRECT);
	if (fd < 0 && errno == EINVAL) {
		// This file system does not do direct I/O.
		direct = false;
		fd = open(path, flags);
	}
	if (fd < 0)
		return -1;

	int status = fcntl(fd, F_GETFL);
	if (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
		int fcntl_errno = errno;
		close(fd);
		errno = fcntl_errno;
		return -1;
	}
	return fd;
}
