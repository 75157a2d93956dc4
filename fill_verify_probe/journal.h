// The undo journal: the original bytes of every range the probe is about to
// write, kept in a file on another device and made durable before the
// writes, so that a probe that dies at any moment can be undone.
//
// Layout (integers little-endian): the header, "FVPROBE1", the claimed size
// (8 bytes), the block size (8), the length of the device's path (8), the
// path, a checksum of all of it (8); then records, each the offset (8), the
// length (8), a checksum of both and of the data (8), and the data. A record
// that is cut short or whose checksum fails ends the journal: it was being
// written when the probe died, before anything it covers was overwritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

struct journal_header {
	std::string device_path;
	std::uint64_t claimed_bytes = 0;
	std::uint64_t block_bytes = 0;
	// Where the first record starts.
	off_t records_start = 0;
};

// Creates the journal at `path` (which must not exist), mode 0600, writes
// its header and makes it durable, with the folder's entry. Returns the
// descriptor, or -1 with errno set.
int journal_create(const char *path, journal_header &header);

// Appends one record of at most CHUNK_BYTES. Returns 0, or -1 with errno
// set (EINVAL for an empty or longer one).
int journal_append(int fd, std::uint64_t offset, const unsigned char *data, std::size_t length);

// Makes every record appended so far durable. Returns 0, or -1 with errno.
int journal_sync(int fd);

// Reads the header of the journal open on `fd`. Returns 0, -1 with errno
// set, or 1 when the file is not a probe journal.
int journal_read_header(int fd, journal_header &header);

// Writes every record back to `device_fd` (opened for direct I/O), the last
// first, flushes the device and reads each range back to confirm it.
// Counts the bytes restored into `bytes`. Returns 0, or -1 with errno set
// (EIO also when a range read back differs).
int journal_restore(int fd, const journal_header &header, int device_fd, std::uint64_t &bytes);

// Drops every record, durably. Returns 0, or -1 with errno set.
int journal_clear(int fd, const journal_header &header);

// Removes the journal at `path` and makes the removal durable. Returns 0, or
// -1 with errno set.
int journal_remove(const char *path);
