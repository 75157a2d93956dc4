// Opening the test file for the run.
#pragma once

// Opens `path` for reading and writing, creating it with mode 0666 (less the
// umask) when missing and never truncating it. Asks for O_DIRECT first; where
// the file system refuses it (EINVAL) says so and falls back to O_DSYNC, so
// that every write still reaches the storage before it returns.
// Returns the file descriptor, or -1 after printing why the open failed.
int open_test_file(const char *path);
