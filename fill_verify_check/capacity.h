// The real capacity of storage that wraps around.
#pragma once

#include <cstdint>

#include "fill_verify_check/scan.h"

// Storage that keeps only R bytes stores offset o at o mod R, so a read at p
// returns what was last written to one of p, p + R, p + 2R, ...: for a file
// written from 0 up to `end`, the data written in [end - R, end). Looks for
// such an R that explains every ok and misplaced range of a complete summary:
// the smallest distance from a misplaced range to its source, with every
// range's source in [end - R, end) at a whole number of R from its offset,
// `end` being the furthest source seen. Blank, corrupt and unreadable ranges
// are other faults and neither support nor refute it.
// Returns R, or 0 when there are no misplaced ranges or one wrap does not
// explain them.
std::uint64_t estimate_capacity(const scan_summary &summary);
