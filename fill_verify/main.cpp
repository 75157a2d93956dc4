// fill_verify: writes a reproducible pseudo-random pattern into a file from
// offset 0 (a number of megabytes, or until the file system is full), drops
// the page cache, reads the file back and compares it with the regenerated
// pattern. Ends with "RESULT:PASS" (exit 0) or "RESULT:FAIL" (exit 255).
// "--help" or "--version" as the only argument prints the usage or the
// version (exit 0); any other single argument is a usage error, as before,
// and so is a first argument that begins with "--" (an option mistyped,
// never a file to fill). Diagnostics that say why and what to do go to
// standard error; standard output keeps the run's own lines.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "fill_verify/megabytes.h"
#include "fill_verify/open_test_file.h"
#include "fill_verify/progress.h"
#include "fill_verify/read_back.h"
#include "fill_verify/target_check.h"
#include "fill_verify/version.h"
#include "fill_verify/write_phase.h"
#include "lib/chunk.h"
#include "lib/close_stdout.h"
#include "lib/error_text.h"
#include "lib/mounts.h"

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

// Whether `argument`, the first one, looks like an option: it begins with
// "--". Such a word is a typo or a wrong tool, never a file to fill.
bool looks_like_option(const char *argument)
{
	return std::strncmp(argument, "--", 2) == 0;
}

// "45.7 GB" or "10.5 MB" for `bytes`, in the decimal units drives are sold in.
void describe_size(std::uint64_t bytes, char *text, std::size_t size)
{
	auto value = static_cast<double>(bytes);
	if (bytes >= 1000000000)
		std::snprintf(text, size, "%.1f GB", value / 1e9);
	else
		std::snprintf(text, size, "%.1f MB", value / 1e6);
}

// The system folders whose file system fill mode asks a terminal to
// confirm, by a pause, before it fills.
const char *const SYSTEM_FOLDERS[] = {"/", "/var", "/usr", "/home"};

// Says on standard error what fill mode is about to fill: the block device
// and its size, or the file system (its mount point) and its free space.
// Where that file system holds /, /var, /usr or /home and standard input is
// a terminal, waits 5 seconds first, saying that Ctrl-C stops the run.
// Returns the bytes the writes can be expected to take (0: not known).
std::uint64_t announce_fill(int fd, const char *path)
{
	struct stat status;
	if (fstat(fd, &status) != 0)
		return 0;
	char size_text[32];
	if (S_ISBLK(status.st_mode)) {
		std::uint64_t device_bytes = 0;
		if (ioctl(fd, BLKGETSIZE64, &device_bytes) != 0)
			device_bytes = 0;
		describe_size(device_bytes, size_text, sizeof size_text);
		std::fprintf(stderr,
			     "fill_verify: filling the block device %s (%s, %llu bytes): all its "
			     "data is overwritten\n",
			     path, size_text, static_cast<unsigned long long>(device_bytes));
		return device_bytes;
	}
	struct statvfs file_system;
	std::uint64_t free_bytes = 0;
	if (fstatvfs(fd, &file_system) == 0)
		free_bytes =
		    static_cast<std::uint64_t>(file_system.f_bavail) * file_system.f_frsize;
	describe_size(free_bytes, size_text, sizeof size_text);
	char mount_point[PATH_MAX];
	if (find_mount_point(status.st_dev, mount_point, sizeof mount_point) == 0)
		std::fprintf(stderr, "fill_verify: filling the file system on %s (%s free)\n",
			     mount_point, size_text);
	else
		std::fprintf(stderr, "fill_verify: filling the file system of %s (%s free)\n", path,
			     size_text);

	const char *system_folder = nullptr;
	for (const char *folder : SYSTEM_FOLDERS) {
		struct stat folder_status;
		if (stat(folder, &folder_status) == 0 && folder_status.st_dev == status.st_dev) {
			system_folder = folder;
			break;
		}
	}
	if (system_folder != nullptr && isatty(STDIN_FILENO) == 1) {
		std::fprintf(stderr,
			     "fill_verify: that file system holds %s, which the system needs room "
			     "on; starting in 5 seconds, Ctrl-C stops it\n",
			     system_folder);
		// A signal (Ctrl-C) ends the process as it does at any time.
		timespec pause{5, 0};
		while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
		}
	}
	return free_bytes;
}

// Says where the read-back found its first difference and what to run next.
void point_at_difference(int fd, const char *path)
{
	if (progress.first_difference == NO_OFFSET)
		return;
	struct stat status;
	bool device = fstat(fd, &status) == 0 && S_ISBLK(status.st_mode);
	std::fprintf(stderr,
		     "fill_verify: the first difference is at byte %llu of %s (%.1f MiB); %s '%s' "
		     "%s\n",
		     static_cast<unsigned long long>(progress.first_difference), path,
		     static_cast<double>(progress.first_difference) / static_cast<double>(MEBIBYTE),
		     device ? "fill_verify_probe" : "fill_verify_check", path,
		     device ? "finds the drive's real size (fill_verify_check maps every block)"
			    : "maps what the storage kept, block by block");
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
	if (argc >= 2 && looks_like_option(argv[1])) {
		// The usage error's own output, and nothing created or written.
		print_usage(argv[0]);
		std::fprintf(stderr,
			     "fill_verify: '%s' is not an option: fill_verify takes only --help or "
			     "--version, alone; to use a file of that name, write ./%s\n",
			     argv[1], argv[1]);
		return -1;
	}
	if (argc < 3) {
		print_usage(argc > 0 ? argv[0] : "");
		return -1;
	}

	const char *path = argv[1];
	int megabytes = 0;
	if (read_megabytes(argv[2], megabytes) != 0) {
		std::fprintf(stderr,
			     "fill_verify: MB_to_fill '%s' is more than %d: give a smaller count, "
			     "or 0 to fill the file system\n",
			     argv[2], INT_MAX);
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
		char error_text[ERROR_TEXT_BYTES];
		std::fprintf(stderr,
			     "fill_verify: the two 4 MiB buffers could not be had (%s): free some "
			     "memory or raise the limit (ulimit -v)\n",
			     fill_error_text(error_text,
					     pattern_failed != 0 ? pattern_failed : read_failed));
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

	progress_start(isatty(STDERR_FILENO) == 1);
	std::uint64_t expected_bytes = write_target;
	if (write_target == 0)
		expected_bytes = announce_fill(fd, path);

	auto *pattern_block = static_cast<unsigned char *>(pattern);
	std::uint64_t bytes_written = 0;
	progress_phase("writing", expected_bytes);
	bool written = run_write_phase(fd, pattern_block, write_target, bytes_written) == 0;
	bool passed =
	    written && run_read_back(fd, pattern_block, static_cast<unsigned char *>(read_buffer),
				     bytes_written) == 0;
	if (written)
		progress_summary();
	point_at_difference(fd, path);

	close(fd);
	std::free(pattern);
	std::free(read_buffer);
	std::puts(passed ? "RESULT:PASS" : "RESULT:FAIL");
	return passed ? 0 : -1;
}
