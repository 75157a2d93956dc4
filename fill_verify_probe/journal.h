// The undo journal: the original bytes of every range the probe is about to
// write, kept in a file on another device and made durable before the
// writes, so that a probe that dies at any moment can be undone; and the
// identity of the drive they belong to, so that they are never written to
// another one.
//
// Layout (integers little-endian): the header, "FVPROBE2", the claimed size
// (8 bytes), the block size (8), the device number (8), the run's number
// (8), the length of the device's path (8), the path, the length of the
// identity (8), the identity, a checksum of all of it (8); then records,
// each "FVRECORD", the offset (8), the length (8), a checksum of these three
// (8), a checksum of the data (8), and the data. A record cut short ends the
// journal: it was being written when the probe died, before anything it
// covers was overwritten. A record whose checksum fails is damaged: the
// next one is found by its mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "fill_verify_probe/probe.h"

struct journal_header {
	std::string device_path;
	std::uint64_t claimed_bytes = 0;
	std::uint64_t block_bytes = 0;
	// The device number (dev_t) the probe had open.
	std::uint64_t device_number = 0;
	// The run's number, which its blocks carry (stream_block.h).
	std::uint64_t run = 0;
	// What names the drive, as "key=value" lines (device_identity.h).
	std::string identity;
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

// A record that could not be used or written back.
struct journal_record_note {
	// Its number, from 1, in the journal.
	std::size_t number;
	// Where it starts in the journal, and its length there.
	off_t at;
	std::uint64_t journal_bytes;
	// The range of the drive it covers (0 and 0 when its head is damaged).
	std::uint64_t offset;
	std::uint64_t length;
	// The error of its write back or its check (0 for a damaged record).
	int error;
};

// What journal_restore did.
struct journal_outcome {
	// Records found whole.
	std::size_t records = 0;
	// Bytes written back, and bytes that already held their original.
	std::uint64_t restored_bytes = 0;
	std::uint64_t unchanged_bytes = 0;
	// Records whose checksum failed over blocks the probe wrote: their
	// originals are lost.
	std::vector<journal_record_note> damaged;
	// Records that could not be written back or read back as kept.
	std::vector<journal_record_note> failed;
	// Sectors (512 bytes) that hold neither their original nor a block of
	// the journal's run: another drive, or data written since. The first
	// one's offset.
	std::uint64_t foreign_sectors = 0;
	std::uint64_t first_foreign = 0;
	std::uint64_t checked_sectors = 0;
	// Whether the journal itself could not be read (errno).
	bool journal_failed = false;
};

// Writes every whole record back to `device`, the last first, where the
// drive now holds a block the journal's run wrote, and leaves alone what
// already holds its original; then syncs the device and reads each range
// back to confirm it. Every record is tried. Unless `trusted` (the probe
// itself, with the device open all along), nothing is written when any
// sector holds neither. Returns 0 when every record is back, else -1 with
// the reasons in `outcome` (errno set).
int journal_restore(int fd, const journal_header &header, const block_device &device, bool trusted,
		    journal_outcome &outcome);

// Replaces the journal at `path` (open on `fd`) with one that keeps only the
// records in `keep`, durably. Returns 0, or -1 with errno set.
int journal_keep_only(const char *path, int fd, const journal_header &header,
		      const std::vector<journal_record_note> &keep);

// Drops every record, durably. Returns 0, or -1 with errno set.
int journal_clear(int fd, const journal_header &header);

// Removes the journal at `path` and makes the removal durable. Returns 0, or
// -1 with errno set.
int journal_remove(const char *path);

// The journal open on `fd` as the probe's undo log: keep appends, commit
// syncs, restore writes back (trusted) and, when all is back, clears the
// records. The first failure's outcome stays in `outcome`.
struct journal_log {
	int fd;
	const journal_header *header;
	journal_outcome outcome;
};
undo_log journal_undo_log(journal_log &log);
