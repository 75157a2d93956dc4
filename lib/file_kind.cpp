/*
 * Maps a stat mode to fixed phrases, string literals the caller must not free.
 */
#include "lib/file_kind.h"

#include <unistd.h>

const char *file_kind(const struct stat &status, int fd)
{
	if (S_ISREG(status.st_mode))
		return "a regular file";
	if (S_ISBLK(status.st_mode))
		return "a block device";
	if (S_ISDIR(status.st_mode))
		return "a directory";
	if (S_ISFIFO(status.st_mode))
		return "a FIFO";
	if (S_ISSOCK(status.st_mode))
		return "a socket";
	// With `fd` -1 even a terminal is called a character device, since isatty needs a descriptor.
	if (S_ISCHR(status.st_mode))
		return fd != -1 && isatty(fd) == 1 ? "a terminal" : "a character device";
	if (S_ISLNK(status.st_mode))
		return "a symbolic link";
	return "an unknown kind of file";
}
