// The program's two commands; each returns the exit status: 0 a genuine
// drive (or a journal undone), 1 a fake or damaged drive, 2 could not probe.
#pragma once

#include <cstdint>

// Probes the block device `device`, keeping the journal at `journal` (null:
// the default one), pushing up to `cache_bound` bytes through the drive's
// cache a round (0: the default, 1 GiB), and prints the report as text or
// JSON.
int probe_command(const char *device, const char *journal, bool json, std::uint64_t cache_bound);

// Writes back every block kept in the journal at `journal` and removes it.
int undo_command(const char *journal);
