// The checker's report on standard output: as text, or as one JSON document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fill_verify_check/capacity.h"
#include "fill_verify_check/scan.h"

struct check_report {
	const char *path;
	// Whether the reads bypassed the page cache.
	bool direct;
	// What was to be checked; more than summary.bytes_checked when the file
	// ended early.
	std::uint64_t bytes_asked;
	const scan_summary *summary;
	capacity_estimate estimate;
	// Bytes of the range that stayed in memory after their eviction, so
	// that reads of them came from memory, not the storage (read through
	// the page cache only).
	std::uint64_t resident_bytes;
};

// Whether the check passed: every byte asked for was read, from the storage,
// and is ok.
bool report_passed(const check_report &report);

// The first listed ranges of all classes, in offset order, into `ranges`
// (at most LISTED_RANGES * CLASS_COUNT).
void listed_ranges(const scan_summary &summary, std::vector<class_range> &ranges);

// `path` as the text report prints it, into `text`: control bytes
// (below 0x20, and 0x7f) and the backslash escaped as `ls -b` does (\n, \t,
// \\, \ooo), so that a path cannot add lines to the report.
void escape_path(const char *path, std::string &text);

// Prints the report as text, ending with "RESULT:PASS" or "RESULT:FAIL".
void print_text_report(const check_report &report);

// Prints the report as one JSON document (in the program only: it needs the
// JSON library's header).
void print_json_report(const check_report &report);
