// Standard output checked at the end: a report that could not be written
// (a full disk, /dev/full, a closed pipe's reader gone) must not pass for one
// that was.
#pragma once

// Flushes and closes standard output. Returns 0 when everything written to
// it arrived, or -1 after printing "PROGRAM: write error on standard output:
// TEXT" on standard error. TEXT names the errno of the failure: that of the
// final flush, or, when an earlier write had failed already (a line-buffered
// stream flushes each line), the errno that write left, so call it at exit
// (from atexit), after the last output. An output closed before the start
// (>&-) that was never written to is no error. Nothing may use standard
// output after it.
int close_stdout(const char *program);
