// fill_verify_check: reads a test file written by fill_verify (or a device it
// filled), never writing to it, and classifies every 4 KiB block against the
// pattern stream: ok, misplaced (and from where), blank, corrupt or
// unreadable. Reports the bytes of each class, the first ranges of each, the
// real capacity when the misplaced data is one wrap around, and ends with
// "RESULT:PASS" (exit 0) or "RESULT:FAIL" (exit 255).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "fill_verify/chunk.h"
#include "fill_verify/error_text.h"
#include "fill_verify/open_read_only.h"
#include "fill_verify_check/capacity.h"
#include "fill_verify_check/report.h"
#include "fill_verify_check/scan.h"
#include "fill_verify_check/target.h"
#include "page_cache/drop_cache.h"
#include "page_cache/resident.h"

namespace
{

void print_usage()
{
	std::puts("usage: fill_verify_check PATH [MB] [--json]");
	std::puts("  PATH    a test file or block device written by fill_verify");
	std::puts("  MB      the mebibytes to check from offset 0; 0 or none: all of PATH");
	std::puts("  --json  the report as one JSON document");
}

// The check itself, on the open `fd`, of its first `bytes` (all of it with
// `whole_target`); `resident_bytes` of them stayed in memory after their
// eviction. Returns the exit status.
int check(int fd, const char *path, bool direct, std::uint64_t bytes, bool whole_target,
	  std::uint64_t resident_bytes, bool json)
{
	void *pattern = nullptr;
	void *buffer = nullptr;
	int pattern_failed = posix_memalign(&pattern, BUFFER_ALIGNMENT, CHUNK_BYTES);
	int buffer_failed = posix_memalign(&buffer, BUFFER_ALIGNMENT, CHUNK_BYTES);
	if (pattern_failed != 0 || buffer_failed != 0) {
		std::free(pattern);
		std::free(buffer);
		std::puts("fill_verify_check: failed to allocate memory");
		return -1;
	}

	scan_summary summary;
	scan_file(fd, bytes, static_cast<unsigned char *>(pattern),
		  static_cast<unsigned char *>(buffer), isatty(STDERR_FILENO) == 1, summary);
	std::free(pattern);
	std::free(buffer);

	check_report report = {
	    path,          direct, bytes, &summary, estimate_capacity(summary, whole_target),
	    resident_bytes};
	if (json)
		print_json_report(report);
	else
		print_text_report(report);
	return report_passed(report) ? 0 : -1;
}

// Checks that the open `fd` can be checked for `bytes` (0: all of it, as the
// argument `megabytes` asked), then checks it. Returns the exit status.
int check_open_file(int fd, const char *path, bool direct, std::uint64_t bytes,
		    const char *megabytes, bool json)
{
	std::uint64_t size = 0;
	if (check_target(fd, path, size) != 0)
		return -1;
	if (bytes > size) {
		std::printf("fill_verify_check: '%s' holds %llu bytes, %llu fewer than the %s MB "
			    "asked for\n",
			    path, static_cast<unsigned long long>(size),
			    static_cast<unsigned long long>(bytes - size), megabytes);
		return -1;
	}
	if (size == 0) {
		std::printf("fill_verify_check: '%s' is empty: nothing to check\n", path);
		return -1;
	}
	// Reads must come from the storage, not from pages cached before: the
	// file's own pages go first (needs no rights). Through the page cache,
	// pages another process maps stay: the kernel says which.
	drop_file_cache(fd);
	std::uint64_t checked = bytes == 0 ? size : bytes;
	std::uint64_t resident = direct ? 0 : resident_after_eviction(fd, checked);
	return check(fd, path, direct, checked, checked == size, resident, json);
}

} // namespace

int main(int argc, char **argv)
{
	// A log of a long check shows each finished line at once.
	std::setvbuf(stdout, nullptr, _IOLBF, 0);

	const char *path = nullptr;
	const char *megabytes = nullptr;
	bool json = false;
	int positional = 0;
	for (int i = 1; i < argc; i++) {
		if (std::strcmp(argv[i], "--json") == 0) {
			json = true;
			continue;
		}
		if (positional == 0)
			path = argv[i];
		else if (positional == 1)
			megabytes = argv[i];
		positional++;
	}
	if (path == nullptr || positional > 2) {
		print_usage();
		return -1;
	}

	std::uint64_t bytes = 0;
	if (megabytes != nullptr && read_check_megabytes(megabytes, bytes) != 0) {
		std::printf("fill_verify_check: MB must be a whole number of mebibytes, 0 for all "
			    "of PATH, not '%s'\n",
			    megabytes);
		return -1;
	}

	bool direct = false;
	int fd = open_read_only(path, direct);
	if (fd < 0) {
		char error_text[ERROR_TEXT_BYTES];
		int open_errno = errno;
		std::printf("fill_verify_check: cannot open '%s': %d %s\n", path, open_errno,
			    fill_error_text(error_text, open_errno));
		return -1;
	}

	int status = check_open_file(fd, path, direct, bytes, megabytes, json);
	close(fd);
	return status;
}
