/*
 * Judges a finished scan and prints it as text. print_text_report walks the summary from totals to
 * ranges to capacity, and takes its last line from report_passed, which also decides the program's
 * exit status, so the two agree. The summary is only pointed to and must outlive the report.
 * finish_ranges must have run first, or the last range is missing from the lists while its bytes
 * are already in the totals.
 */
#include "fill_verify_check/report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// A count for %llu.
unsigned long long ull(std::uint64_t value)
{
	return static_cast<unsigned long long>(value);
}

// The share of `part` in `whole` in hundredths of a percent, cut (not
// rounded), so that 100.00% means all of it and 0.00% none.
std::uint64_t share(std::uint64_t part, std::uint64_t whole)
{
	if (whole == 0)
		return 0;
	// Floating point, because part * 10000 would overflow 64 bits from about 1.8e15 bytes on.
	auto hundredths = static_cast<std::uint64_t>(static_cast<long double>(part) * 10000.0L /
						     static_cast<long double>(whole));
	// Rounding can lift a part just short of the whole to 10000, which would print as 100.00%.
	if (part < whole && hundredths == 10000)
		hundredths = 9999;
	return hundredths;
}

} // namespace

bool report_passed(const check_report &report)
{
	const scan_summary &summary = *report.summary;
	// Ok bytes alone are not enough: a file that ended early, or pages that stayed in memory, fail
	// the check too.
	return summary.bytes_checked == report.bytes_asked && report.resident_bytes == 0 &&
	       summary.class_bytes[static_cast<std::size_t>(block_class::ok)] ==
		   summary.bytes_checked;
}

void listed_ranges(const scan_summary &summary, std::vector<class_range> &ranges)
{
	ranges.clear();
	for (const auto &listed : summary.listed)
		ranges.insert(ranges.end(), listed.begin(), listed.end());
	// Ranges never overlap, so no two offsets are equal and an unstable sort gives one fixed
	// order.
	std::sort(ranges.begin(), ranges.end(),
		  [](const class_range &a, const class_range &b) { return a.offset < b.offset; });
}

void escape_path(const char *path, std::string &text)
{
	// The bytes with a letter of their own, and their letters.
	const char named[] = {'\a', '\b', '\t', '\n', '\v', '\f', '\r', '\\', '\0'};
	// Must stay parallel to named, whose final NUL makes it a string for strchr. The loop stops
	// before the path's own NUL, so that entry never matches.
	const char letters[] = {'a', 'b', 't', 'n', 'v', 'f', 'r', '\\', '\0'};
	text.clear();
	for (const char *at = path; *at != '\0'; at++) {
		// As a signed char, a byte from 0x80 up would be negative and pass for a control byte;
		// unsigned, UTF-8 text goes through unchanged.
		auto byte = static_cast<unsigned char>(*at);
		const char *special = std::strchr(named, *at);
		if (special != nullptr) {
			text += '\\';
			text += letters[special - named];
		} else if (byte < 0x20 || byte == 0x7f) {
			// Room for the backslash, three digits and the NUL: 0x1b becomes \033.
			char octal[5];
			std::snprintf(octal, sizeof octal, "\\%03o", byte);
			text += octal;
		} else {
			text += *at;
		}
	}
}

void print_text_report(const check_report &report)
{
	const scan_summary &summary = *report.summary;
	std::string path;
	escape_path(report.path, path);
	std::printf("path: %s\n", path.c_str());
	std::puts(report.direct ? "read: direct I/O"
				: "read: through the page cache, the file's cached pages evicted "
				  "first (the file system refuses direct I/O)");
	if (report.resident_bytes != 0)
		std::printf("resident: %llu bytes stayed in memory after the eviction (another "
			    "process maps them?): their reads came from memory, not the storage\n",
			    ull(report.resident_bytes));
	std::printf("bytes checked: %llu\n", ull(summary.bytes_checked));
	for (int kind = 0; kind < CLASS_COUNT; kind++) {
		std::uint64_t bytes = summary.class_bytes[kind];
		std::uint64_t hundredths = share(bytes, summary.bytes_checked);
		// 1234 hundredths print as 12.34%, and 5 as 0.05% thanks to the zero padding.
		std::printf("%s: %llu bytes, %llu.%02llu%%\n",
			    class_name(static_cast<block_class>(kind)), ull(bytes),
			    ull(hundredths / 100), ull(hundredths % 100));
	}
	if (summary.bytes_checked < report.bytes_asked)
		std::printf("missing: %llu bytes from offset %llu, where the file ended early\n",
			    ull(report.bytes_asked - summary.bytes_checked),
			    ull(summary.bytes_checked));

	std::vector<class_range> ranges;
	listed_ranges(summary, ranges);
	std::printf("ranges (the first %zu of each class):\n", LISTED_RANGES);
	for (const class_range &range : ranges) {
		std::printf("%s offset %llu length %llu", class_name(range.kind), ull(range.offset),
			    ull(range.length));
		if (range.kind == block_class::misplaced)
			std::printf(" source %llu", ull(range.source));
		std::putchar('\n');
	}
	for (int kind = 0; kind < CLASS_COUNT; kind++) {
		// Cannot wrap below zero, since the scan counts each range before it lists it.
		std::uint64_t unlisted = summary.range_count[kind] - summary.listed[kind].size();
		if (unlisted > 0)
			std::printf("%llu more %s ranges\n", ull(unlisted),
				    class_name(static_cast<block_class>(kind)));
	}

	if (report.estimate.kind == fake_kind::wraparound)
		std::printf("capacity: %llu bytes: everything read is what was last written at "
			    "the same offset modulo this size\n",
			    ull(report.estimate.capacity));
	else if (report.estimate.kind == fake_kind::limbo)
		std::printf("capacity: %llu bytes: everything before it reads as written, "
			    "everything from it to the end blank or unreadable (limbo: later "
			    "writes were dropped)\n",
			    ull(report.estimate.capacity));
	else
		std::puts("capacity: no estimate");
	std::puts(report_passed(report) ? "RESULT:PASS" : "RESULT:FAIL");
}
