// Opening a file or device for reading only, as a later check of a test file
// does: nothing is ever created or written.
#pragma once

// Opens `path` read-only, asking for O_DIRECT first and, where the file
// system refuses it (EINVAL), opening it again without. The open does not
// wait for a writer on a FIFO nor make a terminal the controlling one; the
// descriptor is set back to blocking I/O before it is returned. Sets `direct`
// to whether O_DIRECT was granted. Returns the file descriptor, or -1 with
// errno set from the failed open. Prints nothing.
int open_read_only(const char *path, bool &direct);
