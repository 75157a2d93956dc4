// What the probe may write to, and where its journal may live. Each
// function prints its own message on standard error when it refuses.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// Where the journals live unless --journal names a file.
inline constexpr const char *JOURNAL_FOLDER = "/var/lib/fill_verify";

// Checks that `path` is a block device, into `status`. Returns 0, or -1
// (printed: missing, a regular file, a character device, a FIFO...).
int check_probe_target(const char *path, struct stat &status);

// Returns 1 when the file system that would hold the journal at `journal`
// (its nearest existing folder) lives on the disk of `device`, printed; 0
// when not; -1 when that folder cannot be examined (printed).
int journal_on_device(const char *journal, const char *device_path, dev_t device);

// Opens the block device `path`, whose stat is `status`, for the probe:
// read-write, exclusive and direct. Reads its size and logical block size.
// Returns the descriptor, or -1 (printed).
int open_probe_target(const char *path, const struct stat &status, std::uint64_t &size,
		      std::uint64_t &block);

// Checks the file system that would hold the journal at `journal`: a RAM
// file system (tmpfs, ramfs) is lost with a power cut, which is what the
// journal is for: warned; devtmpfs (/dev) is refused. Returns 0, or -1
// (printed).
int check_journal_file_system(const char *journal);

// The default journal of the device `device` (dev_t), whose path is `path`,
// of `size` bytes: JOURNAL_FOLDER/probe-NAME-SIZE.journal, NAME the
// kernel's name of the device (sdb, loop3), whatever link or node it was
// given by.
std::string default_journal_path(const char *path, dev_t device, std::uint64_t size);

// Looks for a pending journal of the drive whose identity is `identity`
// and device number `device` in JOURNAL_FOLDER and in the folder of
// `journal` (when given), by what each journal says of its drive, not by
// its name. Returns 1 when one is (printed), 0 when none is.
int find_pending_journal(const char *journal, const std::string &identity, dev_t device);

// Makes JOURNAL_FOLDER (mode 0700) when missing. Returns 0, or -1 (printed).
int make_journal_folder();
