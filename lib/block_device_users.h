// What uses a block device where an exclusive open cannot see it.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Looks for a user of the block device `rdev` one layer down, which the
// kernel's O_EXCL claim does not show: a holder listed in sysfs (device-
// mapper, md, bcache: /sys/class/block/NAME/holders) or a loop device whose
// backing file is the device (a loop driver does not claim its backing
// device, so a file system mounted on the loop device does not make an
// O_EXCL open of the device below fail). The device itself, each of its
// partitions and, for a partition, its whole disk are looked at, since
// writing any of them changes what the user reads.
// Returns 1 and writes what uses it into `user` (for example "loop1 is the
// backing device of loop2", "sdb1 is held by dm-0"), 0 when nothing does,
// or -1 with errno set when sysfs could not tell (no entry for the device).
int find_block_device_user(dev_t rdev, char *user, std::size_t user_size);

// Reads a sysfs device number file ("MAJOR:MINOR") at `path` into `device`.
// Returns 0, or -1 when it cannot be read or is not such a number.
int read_device_number(const char *path, dev_t &device);

// The whole disk of the block device `device`: itself unless it is a
// partition (sysfs tells), or when sysfs cannot tell.
dev_t whole_disk(dev_t device);
