// The checker's command line and what it is pointed at.
#pragma once

#include <cstdint>

// Reads the MB argument: decimal digits only, 0 meaning everything. Sets
// `bytes` to that many mebibytes in bytes. Returns 0, or -1 for anything else
// (a sign, a blank, other characters, an empty text, a count beyond 2^44).
int read_check_megabytes(const char *text, std::uint64_t &bytes);

// Checks that the open `fd` (named `path`) is a regular file or a block
// device and sets `size` to its length in bytes. Returns 0, or -1 after
// printing why it cannot be checked: a FIFO, socket, terminal, other
// character device or directory keeps no test file.
int check_target(int fd, const char *path, std::uint64_t &size);
