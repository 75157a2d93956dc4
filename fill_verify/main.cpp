// fill_verify: writes a reproducible pseudo-random pattern into a file from
// offset 0 (a number of megabytes, or until the file system is full), drops
// the page cache, reads the file back and compares it with the regenerated
// pattern. Ends with "RESULT:PASS" (exit 0) or "RESULT:FAIL" (exit 255).
// "--help" or "--version" as the only argument prints the usage or the
// version (exit 0); any other single argument is a usage error, as before.
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "fill_verify/megabytes.h"
#include "fill_verify/open_test_file.h"
#include "fill_verify/read_back.h"
#include "fill_verify/target_check.h"
#include "fill_verify/version.h"
#include "fill_verify/write_phase.h"
#include "lib/chunk.h"
#include "lib/close_stdout.h"

namespace
{

constexpr std::uint64_t MEBIBYTE = 1048576;

// At exit: says on standard error when standard output lost lines; the
// exit status stays the run's.
void close_stdout_at_exit()
{
	close_stdout("fill_verify");
}

void print_usage(const char *program)
{
	std::printf("not enough arguments, call using %s path_to_file MB_to_fill\n", program);
	std::puts("path_to_file   path to the file to use.");
	std::puts("Mb_to_fill     Number of Megabytes to write. Write until error ifset to 0");
}

// The answer to --help: what the arguments mean and how the run ends.
void print_help()
{
	std::fputs("usage: fill_verify PATH MB\n"
		   "  PATH  the test file, created when missing, never truncated,\n"
		   "        or a block device (whose data is destroyed)\n"
		   "  MB    mebibytes to write and verify, read as atoi reads it:\n"
		   "        digits up to the first other character, so 1G is 1 MB;\n"
		   "        0, a negative count or no digits: fill the file system\n"
		   "The run ends with RESULT:PASS (exit 0) or RESULT:FAIL (exit 255).\n"
		   "fill_verify --version prints the version.\n",
		   stdout);
}

} // namespace

int main(int argc, char **argv)
{
	// A log of a long run shows each finished line at once, not at the end.
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	std::atexit(close_stdout_at_exit);
	// A write past the file-size limit then fails with EFBIG, which ends the
	// writes as a full file system does, instead of killing the run.
	std::signal(SIGXFSZ, SIG_IGN);

	if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
		print_help();
		return 0;
	}
	if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
		std::printf("fill_verify %s\n", FILL_VERIFY_VERSION);
		return 0;
	}
	if (argc < 3) {
		print_usage(argc > 0 ? argv[0] : "");
		return -1;
	}

	const char *path = argv[1];
	int megabytes = 0;
	if (read_megabytes(argv[2], megabytes) != 0) {
		std::printf("MB_to_fill '%s' is too large: the largest is %d\n", argv[2], INT_MAX);
		return -1;
	}

	// Bounded mode for a positive count, fill mode (target 0) otherwise.
	std::uint64_t write_target = 0;
	if (megabytes > 0) {
		std::printf("Application will write %lld MB to disk\n",
			    static_cast<long long>(megabytes));
		write_target =
		    static_cast<std::uint64_t>(static_cast<std::uint32_t>(megabytes)) * MEBIBYTE;
	} else {
		std::puts("Application will fill the disk");
	}
	std::printf("Application will Start write at offset %lld MB\n", 0LL);

	// Both requests first, then one check; then the advice for huge pages.
	void *pattern = nullptr;
	void *read_buffer = nullptr;
	int pattern_failed = posix_memalign(&pattern, HUGE_PAGE_ALIGNMENT, CHUNK_BYTES);
	int read_failed = posix_memalign(&read_buffer, HUGE_PAGE_ALIGNMENT, CHUNK_BYTES);
	if (pattern_failed != 0 || read_failed != 0) {
		std::free(pattern);
		std::free(read_buffer);
		std::puts("failed to allocate memory");
		return -1;
	}
	advise_huge_pages(pattern);
	advise_huge_pages(read_buffer);

	int fd = open_test_file(path);
	if (fd >= 0 && check_test_target(fd, path, write_target == 0) != 0) {
		close(fd);
		fd = -1;
	}
	if (fd < 0) {
		std::printf("Failed to open file %s\n", path);
		std::free(pattern);
		std::free(read_buffer);
		std::puts("RESULT:FAIL");
		return -1;
	}

	auto *pattern_block = static_cast<unsigned char *>(pattern);
	std::uint64_t bytes_written = 0;
	bool passed = run_write_phase(fd, pattern_block, write_target, bytes_written) == 0 &&
		      run_read_back(fd, pattern_block, static_cast<unsigned char *>(read_buffer),
				    bytes_written) == 0;

	close(fd);
	std::free(pattern);
	std::free(read_buffer);
	std::puts(passed ? "RESULT:PASS" : "RESULT:FAIL");
	return passed ? 0 : -1;
}
