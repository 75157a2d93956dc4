/*
 * Loops around pwrite and pread until the whole range is done, moving pointer, length and offset
 * on together after a short count.
 */
#include "fill_verify_probe/full_io.h"

#include <cerrno>
#include <unistd.h>

int write_all(int fd, const unsigned char *data, std::size_t length, off_t offset)
{
	while (length > 0) {
		ssize_t n = pwrite(fd, data, length, offset);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			// pwrite sets no errno when it returns 0, so one is supplied; trying again might loop
			// for ever.
			if (n == 0)
				errno = EIO;
			return -1;
		}
		data += n;
		length -= static_cast<std::size_t>(n);
		offset += n;
	}
	return 0;
}

int read_all(int fd, unsigned char *data, std::size_t length, off_t offset)
{
	while (length > 0) {
		ssize_t n = pread(fd, data, length, offset);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -1;
		if (n == 0)
			return 1;
		data += n;
		length -= static_cast<std::size_t>(n);
		offset += n;
	}
	return 0;
}
