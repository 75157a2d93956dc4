// Asking the kernel to drop its page cache, or the pages of one file.
#pragma once

// Writes "3" to /proc/sys/vm/drop_caches, so that clean cached file pages,
// dentries and inodes are freed and later reads go to the storage. Needs root.
// Prints a message without a line end for a failed open, write or close, and
// carries on: a run is never stopped by it. Dirty pages are not written back
// first: the test data was written with O_DIRECT or O_DSYNC.
void drop_cache();

// Asks the kernel to drop the clean cached pages of the open file `fd`
// (posix_fadvise POSIX_FADV_DONTNEED over the whole file), which needs no
// rights: where the drop above is refused, later reads of this file still go
// to the storage. Prints nothing; returns 0 on success, an errno value on
// failure, which callers may ignore.
int drop_file_cache(int fd);
