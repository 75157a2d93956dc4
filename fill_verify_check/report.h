// The checker's report on standard output: as text, or as one JSON document.
#pragma once

#include <cstdint>
#include <vector>

#include "fill_verify_check/scan.h"

struct check_report {
	const char *path;
	// Whether the reads bypassed the page cache.
	bool direct;
	// What was to be checked; more than summary.bytes_checked when the file
	// ended early.
	std::uint64_t bytes_asked;
	const scan_summary *summary;
	// 0: no estimate.
	std::uint64_t capacity;
};

// Whether the check passed: every byte asked for was read and is ok.
bool report_passed(const check_report &report);

// The first listed ranges of all classes, in offset order, into `ranges`
// (at most LISTED_RANGES * CLASS_COUNT).
void listed_ranges(const scan_summary &summary, std::vector<class_range> &ranges);

// Prints the report as text, ending with "RESULT:PASS" or "RESULT:FAIL".
void print_text_report(const check_report &report);

// Prints the report as one JSON document (in the program only: it needs the
// JSON library's header).
void print_json_report(const check_report &report);
