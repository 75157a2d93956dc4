// fill_verify_check: reads a test file written by fill_verify (or a device it
// filled), never writing to it, and classifies every 4 KiB block against the
// pattern stream: ok, misplaced (and from where), blank, corrupt or
// unreadable. Reports the bytes of each class, the first ranges of each, the
// real capacity when the misplaced data is one wrap around, and ends with
// "RESULT:PASS" (exit 0) or "RESULT:FAIL" (exit 1). Exit 2 when it could
// not check (a usage error, a path it cannot open or read as storage), as
// cmp does; error messages go to standard error, the report to standard
// output.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "fill_verify/version.h"
#include "fill_verify_check/capacity.h"
#include "fill_verify_check/report.h"
#include "fill_verify_check/scan.h"
#include "fill_verify_check/target.h"
#include "lib/chunk.h"
#include "lib/close_stdout.h"
#include "lib/error_text.h"
#include "lib/exit_status.h"
#include "lib/open_read_only.h"
#include "page_cache/drop_cache.h"
#include "page_cache/resident.h"

namespace
{

// At exit: a report that could not be written is no check.
void close_stdout_at_exit()
{
	if (close_stdout("fill_verify_check") != 0)
		_exit(EXIT_TROUBLE);
}

// The usage text, on `stream`: standard output for --help, standard error
// after a usage error.
void print_usage(std::FILE *stream)
{
	std::fputs("usage: fill_verify_check [--json] [--] PATH [MB]\n"
		   "  PATH       a test file or block device written by fill_verify\n"
		   "  MB         mebibytes to check from offset 0 (0 or none: all)\n"
		   "  --json     the report as one JSON document\n"
		   "  --help     this text\n"
		   "  --version  the version\n"
		   "  --         ends the options (for a PATH that begins with '-')\n"
		   "exit status: 0 pass, 1 the storage failed, 2 could not check\n",
		   stream);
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
		std::fputs("fill_verify_check: failed to allocate memory\n", stderr);
		return EXIT_TROUBLE;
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
	return report_passed(report) ? EXIT_PASSED : EXIT_FAILED;
}

// Checks that the open `fd` can be checked for `bytes` (0: all of it, as the
// argument `megabytes` asked), then checks it. Returns the exit status.
int check_open_file(int fd, const char *path, bool direct, std::uint64_t bytes,
		    const char *megabytes, bool json)
{
	std::uint64_t size = 0;
	if (check_target(fd, path, size) != 0)
		return EXIT_TROUBLE;
	if (bytes > size) {
		std::fprintf(stderr,
			     "fill_verify_check: '%s' holds %llu bytes, %llu fewer than the %s MB "
			     "asked for\n",
			     path, static_cast<unsigned long long>(size),
			     static_cast<unsigned long long>(bytes - size), megabytes);
		return EXIT_TROUBLE;
	}
	if (size == 0) {
		std::fprintf(stderr, "fill_verify_check: '%s' is empty: nothing to check\n", path);
		return EXIT_TROUBLE;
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
	std::atexit(close_stdout_at_exit);

	const char *path = nullptr;
	const char *megabytes = nullptr;
	bool json = false;
	bool options_ended = false;
	int positional = 0;
	for (int i = 1; i < argc; i++) {
		const char *argument = argv[i];
		if (!options_ended && argument[0] == '-' && argument[1] != '\0') {
			if (std::strcmp(argument, "--") == 0) {
				options_ended = true;
			} else if (std::strcmp(argument, "--json") == 0) {
				json = true;
			} else if (std::strcmp(argument, "--help") == 0) {
				print_usage(stdout);
				return EXIT_PASSED;
			} else if (std::strcmp(argument, "--version") == 0) {
				std::printf("fill_verify_check %s\n", FILL_VERIFY_VERSION);
				return EXIT_PASSED;
			} else {
				std::fprintf(stderr, "fill_verify_check: unknown option '%s'\n",
					     argument);
				print_usage(stderr);
				return EXIT_TROUBLE;
			}
			continue;
		}
		if (positional == 0)
			path = argument;
		else if (positional == 1)
			megabytes = argument;
		positional++;
	}
	if (path == nullptr || positional > 2) {
		print_usage(stderr);
		return EXIT_TROUBLE;
	}

	std::uint64_t bytes = 0;
	if (megabytes != nullptr && read_check_megabytes(megabytes, bytes) != 0) {
		std::fprintf(stderr,
			     "fill_verify_check: MB must be a whole number of mebibytes, 0 for all "
			     "of PATH, not '%s'\n",
			     megabytes);
		return EXIT_TROUBLE;
	}

	bool direct = false;
	int fd = open_read_only(path, direct);
	if (fd < 0) {
		print_error("fill_verify_check", "cannot open", path, errno);
		return EXIT_TROUBLE;
	}

	int status = check_open_file(fd, path, direct, bytes, megabytes, json);
	close(fd);
	return status;
}
