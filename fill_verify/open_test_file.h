// Opening the test file for the run.
#pragma once

// Opens `path` for reading and writing, never truncating it. A block device
// is opened exclusively (O_EXCL without O_CREAT): the kernel refuses one in
// use (mounted, holding a mounted partition, an active swap area, claimed by
// another holder) with EBUSY. A missing path is created with mode 0666 (less
// the umask), except where it (or the symbolic link it names, followed to
// its end) would be created in /dev, whatever is mounted there, or on a
// devtmpfs: there it names a device that is not there, and the open fails
// with ENOENT. Asks for O_DIRECT first; where
// the file system refuses it (EINVAL) says so and falls back to O_DSYNC, so
// that every write still reaches the storage before it returns.
// Returns the file descriptor, or -1 after printing why the open failed.
int open_test_file(const char *path);
