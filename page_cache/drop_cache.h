// Asking the kernel to drop its page cache.
#pragma once

// Writes "3" to /proc/sys/vm/drop_caches, so that clean cached file pages,
// dentries and inodes are freed and later reads go to the storage. Needs root.
// Prints a message without a line end for a failed open, write or close, and
// carries on: a run is never stopped by it. Dirty pages are not written back
// first: the test data was written with O_DIRECT or O_DSYNC.
void drop_cache();
