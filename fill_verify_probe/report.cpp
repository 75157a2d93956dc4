/*
 * Turns a probe's outcome into the text report, and holds the verdict and the partition command
 * that the JSON report uses too. print_probe_text reads the result and the request counts through
 * the pointers in probe_report, so these must be valid, and prints the verdict last. The partition
 * command is built as text and not run.
 */
#include "fill_verify_probe/report.h"

#include <cstdio>

// A genuine drive still fails when its blocks were not all restored.
bool probe_passed(const probe_report &report)
{
	return report.result->failure == probe_failure::none &&
	       report.result->kind == drive_kind::genuine && report.result->restored;
}

std::string human_bytes(std::uint64_t bytes)
{
	static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
	if (bytes < 1024)
		return std::to_string(bytes) + " bytes";
	double value = static_cast<double>(bytes) / 1024.0;
	int unit = 0;
	// The bound keeps the index inside the six names. UINT64_MAX comes to about 16.0 EiB at unit
	// 5, so no 64-bit count needs a larger unit.
	while (value >= 1024.0 && unit < 5) {
		value /= 1024.0;
		unit++;
	}
	char text[32];
	std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
	return text;
}

std::string partition_command(const char *path, std::uint64_t usable, std::uint64_t block)
{
	// sfdisk counts in sectors, so both ends become block numbers, rounded down; `block` must not
	// be 0. With 512-byte blocks, a start at 1 MiB and 8 MiB usable, start is 2048, end 16384 and
	// the size 14336. The check below also keeps the unsigned end - start from wrapping.
	std::uint64_t start = FIRST_WRITABLE / block;
	std::uint64_t end = usable / block;
	if (end <= start)
		return "";
	// The path in single quotes, each quote in it as '\''.
	std::string quoted = "'";
	// A shell has no escape inside single quotes, so the quotes are closed and reopened around
	// each one: a'b becomes 'a'\''b'.
	for (const char *at = path; *at != '\0'; at++) {
		if (*at == '\'')
			quoted += "'\\''";
		else
			quoted += *at;
	}
	quoted += "'";
	// The doubled backslash leaves \n for the shell's printf to turn into a line end.
	return "printf 'label: dos\\nstart=" + std::to_string(start) +
	       ", size=" + std::to_string(end - start) + "\\n' | sfdisk " + quoted;
}

void print_probe_text(const probe_report &report)
{
	const probe_result &result = *report.result;
	std::printf("device: %s\n", report.path);
	std::printf("claimed: %llu bytes (%s)\n",
		    static_cast<unsigned long long>(result.claimed_bytes),
		    human_bytes(result.claimed_bytes).c_str());
	std::printf("usable: %llu bytes (%s)\n",
		    static_cast<unsigned long long>(result.usable_bytes),
		    human_bytes(result.usable_bytes).c_str());
	std::printf("kind: %s\n", kind_name(result.kind));
	if (result.wrap_bytes != 0)
		std::printf("wrap: a write at offset o lands at o mod %llu (%s)\n",
			    static_cast<unsigned long long>(result.wrap_bytes),
			    human_bytes(result.wrap_bytes).c_str());
	else
		std::printf("wrap: none seen\n");
	std::printf("written: %llu bytes (%s) in %llu requests, cache push and write-back "
		    "included\n",
		    static_cast<unsigned long long>(report.counts->written_bytes),
		    human_bytes(report.counts->written_bytes).c_str(),
		    static_cast<unsigned long long>(report.counts->writes));
	std::printf("read: %llu bytes (%s) in %llu requests\n",
		    static_cast<unsigned long long>(report.counts->read_bytes),
		    human_bytes(report.counts->read_bytes).c_str(),
		    static_cast<unsigned long long>(report.counts->reads));
	std::printf("pushed through the drive's cache: %llu bytes (%s), up to %llu (%s) a push\n",
		    static_cast<unsigned long long>(result.cache_flush_bytes),
		    human_bytes(result.cache_flush_bytes).c_str(),
		    static_cast<unsigned long long>(result.cache_bound_bytes),
		    human_bytes(result.cache_bound_bytes).c_str());
	std::printf("seconds: %.1f\n", report.seconds);
	std::printf("restored: %s\n",
		    result.restored ? "yes, every block written was written back and read back"
				    : "NO: run fill_verify_probe --undo with the journal");
	if (result.kind != drive_kind::genuine) {
		std::string command =
		    partition_command(report.path, result.usable_bytes, report.block_bytes);
		if (command.empty())
			std::printf("partition: none, too little of the drive is usable\n");
		else
			std::printf(
			    "partition covering only the usable bytes (printed, not run): %s\n",
			    command.c_str());
	}
	std::puts(probe_passed(report) ? "RESULT:PASS" : "RESULT:FAIL");
}
