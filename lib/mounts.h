// Where a file system or a block device is mounted, from /proc/self/mountinfo.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Writes into `mount_point` where the file system whose device number is
// `device` (a file's st_dev) is mounted: the first such mount listed.
// Returns 0, or -1 when none is listed or the text does not fit.
int find_mount_point(dev_t device, char *mount_point, std::size_t size);

// Looks for a mount of the block device `rdev` or of one of its partitions
// (a mount whose device's whole disk is `rdev`). Writes the mount point into
// `mount_point` and the mounted device's name as listed (/dev/sdb1) into
// `source`. Returns 1 when one is found, 0 otherwise.
int find_block_device_mount(dev_t rdev, char *mount_point, std::size_t mount_point_size,
			    char *source, std::size_t source_size);

// Whether the block device `rdev` is an active swap area (/proc/swaps).
bool is_active_swap(dev_t rdev);
