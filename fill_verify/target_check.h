// Refusing targets that cannot be tested.
#pragma once

// Checks what the open test file `fd` (named `path`) is. A FIFO or a terminal
// keeps no data and a write or read on it can block for ever; a character
// device never reports the end that fill mode (`fill_mode`) waits for
// (/dev/null and /dev/zero take writes without end); a file of a kernel
// pseudo file system (procfs, sysfs, debugfs, cgroup ...), told by fstatfs,
// keeps no data and may take writes without end; a block device that
// something uses one layer down (find_block_device_user: a loop device or a
// holder stacked on it, its partitions or its disk), or where sysfs cannot
// tell, would have that user's data overwritten; a read-only block device
// (BLKROGET) would fail every write with EPERM, which reads like a fault of
// the storage.
// Returns 0 when the run can go on, or -1 after printing why it cannot.
int check_test_target(int fd, const char *path, bool fill_mode);
