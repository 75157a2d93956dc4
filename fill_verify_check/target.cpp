/*
 * Turns the checker's megabyte argument into a byte count, and accepts an open descriptor only
 * when a regular file or a block device is behind it.
 */
#include "fill_verify_check/target.h"

#include <cerrno>
#include <cstdio>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/error_text.h"
#include "lib/file_kind.h"

namespace
{

// 2^44 MiB is 2^64 bytes.
constexpr std::uint64_t MAX_MEGABYTES = (std::uint64_t{1} << 44) - 1;

} // namespace

int read_check_megabytes(const char *text, std::uint64_t &bytes)
{
	if (*text == '\0')
		return -1;
	std::uint64_t megabytes = 0;
	for (const char *at = text; *at != '\0'; at++) {
		if (*at < '0' || *at > '9')
			return -1;
		megabytes = megabytes * 10 + static_cast<std::uint64_t>(*at - '0');
		// Tested after each digit, so `megabytes` is at most 2^44 - 1 before the next
		// multiplication by ten, which cannot overflow, and the shift by 20 loses no bits.
		if (megabytes > MAX_MEGABYTES)
			return -1;
	}
	bytes = megabytes << 20;
	return 0;
}

int check_target(int fd, const char *path, std::uint64_t &size)
{
	struct stat status;
	if (fstat(fd, &status) != 0) {
		print_error("fill_verify_check", "cannot examine", path, errno);
		return -1;
	}

	if (S_ISREG(status.st_mode)) {
		size = static_cast<std::uint64_t>(status.st_size);
		return 0;
	}
	if (S_ISBLK(status.st_mode)) {
		if (ioctl(fd, BLKGETSIZE64, &size) != 0) {
			print_error("fill_verify_check", "cannot read the size of", path, errno);
			return -1;
		}
		return 0;
	}

	const char *what = file_kind(status, fd);
	const char *why = "";
	// A terminal is a character device too, so isatty has to be asked before S_ISCHR; a directory
	// matches neither and gets no added reason.
	if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) || isatty(fd) == 1)
		why = ", not storage";
	else if (S_ISCHR(status.st_mode))
		why = ", which holds no test file";
	std::fprintf(stderr, "fill_verify_check: '%s' is %s%s\n", path, what, why);
	return -1;
}
