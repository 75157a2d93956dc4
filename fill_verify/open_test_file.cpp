#include "fill_verify/open_test_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

int open_test_file(const char *path)
{
	int fd = open(path, O_RDWR | O_CREAT | O_DIRECT, 0666);
	if (fd >= 0)
		return fd;

	int open_errno = errno;
	if (open_errno != EINVAL) {
		std::printf("start_tests: error %d opening file descriptor for '%s'", open_errno,
			    path);
		return -1;
	}

	// EINVAL: this file system does not do direct I/O.
	std::printf("start_tests: retry opening '%s' without O_DIRECT", path);
	fd = open(path, O_RDWR | O_CREAT | O_DSYNC, 0666);
	if (fd < 0)
		std::printf("start_tests: can't open any file descriptor for '%s'", path);
	return fd;
}
