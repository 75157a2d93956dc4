// Whole transfers at an offset: the loops around pread and pwrite that
// retry after a signal and go on after a short count. Two read contracts:
// read_fully for a reader that takes the end of the file as the end of its
// work (the checker), read_all for one that needs every byte asked for (the
// probe, its journal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Writes all `length` bytes at `offset`. Returns 0, or -1 with errno set
// (EIO for a write that stored nothing).
int write_all(int fd, const unsigned char *data, std::size_t length, off_t offset);

// Reads up to `length` bytes at `offset` into `buffer`, stopping at the end
// of the file. Returns the bytes read (fewer than `length` only at the end
// of the file), or -1 with errno set when a read fails.
ssize_t read_fully(int fd, unsigned char *buffer, std::size_t length, std::uint64_t offset);

// Reads all `length` bytes at `offset`. Returns 0, 1 at the end of the file
// before `length` bytes (a short file: the caller decides whether that is an
// error), or -1 with errno set.
int read_all(int fd, unsigned char *data, std::size_t length, off_t offset);
