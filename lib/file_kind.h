// What kind of file a path is, in words, for the messages that refuse one.
#pragma once

#include <sys/stat.h>

// The kind of the file of `status`, with its article: "a regular file", "a
// block device", "a directory", "a FIFO", "a socket", "a terminal" (a
// character device that `fd`, when not -1, shows to be one), "a character
// device", "a symbolic link", or "an unknown kind of file".
const char *file_kind(const struct stat &status, int fd);
