// The program's two commands; each returns the exit status: 0 a genuine
// drive (or a journal undone), 1 a fake or damaged drive, 2 could not probe.
#pragma once

// Probes the block device `device`, keeping the journal at `journal` (null:
// the default one), and prints the report as text or JSON.
int probe_command(const char *device, const char *journal, bool json);

// Writes back every block kept in the journal at `journal` and removes it.
int undo_command(const char *journal);
