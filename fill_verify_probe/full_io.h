// Whole transfers at an offset: the loops around pread and pwrite that
// retry after a signal and go on after a short count.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Writes all `length` bytes at `offset`. Returns 0, or -1 with errno set
// (EIO for a write that stored nothing).
int write_all(int fd, const unsigned char *data, std::size_t length, off_t offset);

// Reads all `length` bytes at `offset`. Returns 0, 1 at the end of the file
// before `length` bytes, or -1 with errno set.
int read_all(int fd, unsigned char *data, std::size_t length, off_t offset);
