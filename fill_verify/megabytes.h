// Reading the megabyte count from the command line.
#pragma once

// Reads `text` as atoi does (leading blanks, an optional sign, decimal digits
// up to the first other character; no digits is 0) into `megabytes`.
// Returns 0, or -1 when the number is above the largest int: atoi would wrap
// it to an unrelated count (4294967297 to 1), so it is refused instead. A
// number below the smallest int is stored as INT_MIN: still not positive.
int read_megabytes(const char *text, int &megabytes);
