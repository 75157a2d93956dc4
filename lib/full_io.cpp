/*
 * Repeats pread and pwrite until the count is met; read_all is read_fully with a short count
 * turned into 1.
 */
#include "lib/full_io.h"

#include <cerrno>
#include <unistd.h>

int write_all(int fd, const unsigned char *data, std::size_t length, off_t offset)
{
	while (length > 0) {
		ssize_t n = pwrite(fd, data, length, offset);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			// A return of 0 sets no errno, so EIO is supplied; retrying instead could loop
			// forever.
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

ssize_t read_fully(int fd, unsigned char *buffer, std::size_t length, std::uint64_t offset)
{
	std::size_t done = 0;
	while (done < length) {
		ssize_t n =
		    pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -1;
		if (n == 0)
			break;
		done += static_cast<std::size_t>(n);
	}
	return static_cast<ssize_t>(done);
}

int read_all(int fd, unsigned char *data, std::size_t length, off_t offset)
{
	ssize_t n = read_fully(fd, data, length, static_cast<std::uint64_t>(offset));
	if (n < 0)
		return -1;
	// `n` is not negative here, so the cast keeps its value: 4096 asked and 1000 read gives 1.
	return static_cast<std::size_t>(n) == length ? 0 : 1;
}
