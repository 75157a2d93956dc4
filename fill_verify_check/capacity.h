// The real capacity of counterfeit storage, when the data proves it.
#pragma once

#include <cstdint>

#include "fill_verify_check/scan.h"

// How a fake that claims more than it keeps shows in a full check.
// wraparound: it keeps R bytes and stores offset o at o mod R, so every read
// returns the last write to one of its offsets modulo R. limbo: writes past
// R are dropped, and everything from R on reads blank or fails.
enum class fake_kind { none, wraparound, limbo };

struct capacity_estimate {
	// R in bytes; 0: no estimate.
	std::uint64_t capacity;
	fake_kind kind;
};

// Looks for an R that the whole of a complete summary proves; a wrong
// capacity is worse than none, so anything short of proof gives none.
//
// wraparound: for a file written from 0 up to `end` (the furthest source
// seen), a read at p returns what was written at the one offset of p, p + R,
// p + 2R, ... in [end - R, end), the last lap. R is the greatest common
// divisor of the misplaced ranges' distances to their sources (each source
// after its offset), and holds only when the check read up to `end` (so the
// last lap, read in its own place, is among what was checked), every ok and
// misplaced range lies a whole number of R before its source, in the last
// lap, and misplaced data covers at least half of the [0, end - R) it
// predicts. Blank, corrupt and unreadable ranges are other faults and
// neither support nor refute it.
//
// limbo: with `whole_target` (the check read all of the file or device) and
// no misplaced data: one ok range [0, R) and nothing but blank or unreadable
// ranges from R to the end.
capacity_estimate estimate_capacity(const scan_summary &summary, bool whole_target);

// "wraparound" or "limbo", nullptr for none.
const char *fake_kind_name(fake_kind kind);
