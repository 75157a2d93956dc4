#include "fill_verify/target_check.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

int check_test_target(int fd, const char *path, bool fill_mode)
{
	struct stat status;
	if (fstat(fd, &status) != 0) {
		std::printf("start_tests: error %d examining '%s'\n", errno, path);
		return -1;
	}

	if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
		std::printf("start_tests: '%s' is a FIFO, not storage\n", path);
		return -1;
	}
	if (S_ISCHR(status.st_mode) && isatty(fd) == 1) {
		std::printf("start_tests: '%s' is a terminal, not storage\n", path);
		return -1;
	}
	if (S_ISCHR(status.st_mode) && fill_mode) {
		std::printf("start_tests: '%s' is a character device, which fill mode "
			    "cannot fill: give a number of megabytes\n",
			    path);
		return -1;
	}
	return 0;
}
