// Which pages of a file the page cache still holds.
#pragma once

#include <cstdint>

// Sets `resident` to the bytes of the first `length` bytes of the open file
// `fd` whose pages are in memory, as mincore reports them on a read-only
// shared mapping of the file (made and undone in windows, so that a device
// of terabytes needs little memory; mapping faults nothing in). Pages that
// another process maps cannot be evicted (posix_fadvise leaves them), so a
// read of them through the page cache never reaches the storage. Returns 0,
// or -1 with errno set when the file cannot be mapped (a file system or
// special file without mmap): then nothing can map it either.
int count_resident_bytes(int fd, std::uint64_t length, std::uint64_t &resident);

// After the page cache was dropped: counts what is still resident of the
// first `length` bytes of `fd`, and where some is, writes dirty pages back
// (fdatasync), drops the file's pages again and counts once more. Returns
// the bytes that stayed: 0 where the file cannot be mapped, and on tmpfs and
// ramfs, whose pages are the storage.
std::uint64_t resident_after_eviction(int fd, std::uint64_t length);
