#include "fill_verify_probe/command.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fill_verify_probe/journal.h"
#include "fill_verify_probe/probe.h"
#include "fill_verify_probe/report.h"
#include "fill_verify_probe/target.h"
#include "lib/error_text.h"
#include "lib/exit_status.h"
#include "lib/full_io.h"

namespace
{

volatile std::sig_atomic_t stop_signal = 0;

void note_signal(int signal)
{
	stop_signal = signal;
}

// SIGINT, SIGTERM and SIGHUP end the probe between two steps, after the
// blocks written have been written back.
void catch_stop_signals()
{
	struct sigaction action = {};
	action.sa_handler = note_signal;
	sigemptyset(&action.sa_mask);
	for (int signal : {SIGINT, SIGTERM, SIGHUP})
		sigaction(signal, &action, nullptr);
}

// The drive and its journal, behind probe_io.
struct device_context {
	int fd;
	int journal_fd;
	const journal_header *header;
	// Whether standard error is a terminal, for the progress lines.
	// cppcheck-suppress unusedStructMember
	bool terminal;
	// The first failure of the journal or the restore, for the message.
	int journal_errno;
};

int device_read(void *context, std::uint64_t offset, unsigned char *data, std::size_t length)
{
	int got = read_all(static_cast<device_context *>(context)->fd, data, length,
			   static_cast<off_t>(offset));
	if (got == 1)
		errno = EIO; // the device ended before the block
	return got == 0 ? 0 : -1;
}

int device_write(void *context, std::uint64_t offset, const unsigned char *data, std::size_t length)
{
	return write_all(static_cast<device_context *>(context)->fd, data, length,
			 static_cast<off_t>(offset));
}

int journal_save(void *context, std::uint64_t offset, const unsigned char *data, std::size_t length)
{
	auto *device = static_cast<device_context *>(context);
	if (journal_append(device->journal_fd, offset, data, length) == 0)
		return 0;
	if (device->journal_errno == 0)
		device->journal_errno = errno;
	return -1;
}

int journal_commit(void *context)
{
	auto *device = static_cast<device_context *>(context);
	if (journal_sync(device->journal_fd) == 0)
		return 0;
	if (device->journal_errno == 0)
		device->journal_errno = errno;
	return -1;
}

int journal_write_back(void *context)
{
	auto *device = static_cast<device_context *>(context);
	std::uint64_t bytes = 0;
	if (journal_restore(device->journal_fd, *device->header, device->fd, bytes) == 0 &&
	    journal_clear(device->journal_fd, *device->header) == 0)
		return 0;
	if (device->journal_errno == 0)
		device->journal_errno = errno;
	return -1;
}

bool stop_asked(void *context)
{
	(void)context;
	return stop_signal != 0;
}

void show_progress(void *context, const char *step)
{
	if (static_cast<device_context *>(context)->terminal)
		std::fprintf(stderr, "fill_verify_probe: %s\n", step);
}

double seconds_since(const timespec &start)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<double>(now.tv_sec - start.tv_sec) +
	       static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Whether a journal is pending at `path`, printed. Returns 1 when one is, 0
// when not.
int journal_pending(const char *path)
{
	struct stat status;
	if (lstat(path, &status) != 0 && errno == ENOENT)
		return 0;
	std::fprintf(stderr,
		     "fill_verify_probe: a journal of an earlier probe is pending at '%s': run "
		     "'fill_verify_probe --undo %s' first\n",
		     path, path);
	return 1;
}

// The probe itself on the open `fd`, its journal created. Returns the exit
// status.
int probe_open_device(int fd, const char *device, const char *journal_path, std::uint64_t size,
		      std::uint64_t block, bool json)
{
	journal_header header;
	header.device_path = device;
	header.claimed_bytes = size;
	header.block_bytes = block;
	int journal_fd = journal_create(journal_path, header);
	if (journal_fd < 0) {
		print_error("fill_verify_probe", "cannot create the journal", journal_path, errno);
		return EXIT_TROUBLE;
	}
	device_context context = {fd, journal_fd, &header, isatty(STDERR_FILENO) == 1, 0};
	probe_io io = {&context,       device_read,        device_write, journal_save,
		       journal_commit, journal_write_back, stop_asked,   show_progress};
	timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	catch_stop_signals();
	probe_result result;
	int status = probe_drive(io, size, block, DEFAULT_LIMITS, result);
	int probe_errno = errno;
	close(journal_fd);
	if (status != 0) {
		if (context.journal_errno != 0)
			print_error("fill_verify_probe", "the journal failed", journal_path,
				    context.journal_errno);
		else if (probe_errno == EINTR)
			std::fprintf(stderr, "fill_verify_probe: stopped by a signal\n");
		else
			print_error("fill_verify_probe", "cannot probe", device, probe_errno);
	}
	if (!result.restored) {
		std::fprintf(stderr,
			     "fill_verify_probe: the blocks written are not all back: run "
			     "'fill_verify_probe --undo %s'\n",
			     journal_path);
		return EXIT_TROUBLE;
	}
	if (journal_remove(journal_path) != 0)
		print_error("fill_verify_probe", "cannot remove the journal", journal_path, errno);
	if (status != 0)
		return EXIT_TROUBLE;
	probe_report report = {device, block, &result, seconds_since(start)};
	if (json)
		print_probe_json(report);
	else
		print_probe_text(report);
	return probe_passed(report) ? EXIT_PASSED : EXIT_FAILED;
}

} // namespace

int probe_command(const char *device, const char *journal, bool json)
{
	struct stat status;
	if (check_probe_target(device, status) != 0)
		return EXIT_TROUBLE;
	// The journal's place is known before the device is opened only when
	// given; the default folder is checked the same way.
	const char *where = journal != nullptr ? journal : JOURNAL_FOLDER;
	std::string default_place = std::string(JOURNAL_FOLDER) + "/probe.journal";
	if (journal == nullptr)
		where = default_place.c_str();
	if (journal_on_device(where, device, status.st_rdev) != 0)
		return EXIT_TROUBLE;
	if (journal != nullptr && journal_pending(journal) != 0)
		return EXIT_TROUBLE;

	std::uint64_t size = 0;
	std::uint64_t block = 0;
	int fd = open_probe_target(device, status, size, block);
	if (fd < 0)
		return EXIT_TROUBLE;
	std::string default_journal = default_journal_path(device, size);
	int exit_status = EXIT_TROUBLE;
	if (journal_pending(default_journal.c_str()) == 0 &&
	    (journal != nullptr || make_journal_folder() == 0))
		exit_status = probe_open_device(
		    fd, device, journal != nullptr ? journal : default_journal.c_str(), size, block,
		    json);
	close(fd);
	return exit_status;
}

int undo_command(const char *journal)
{
	// O_NONBLOCK: a FIFO given as the journal would otherwise wait for a
	// writer for ever; a journal is a regular file.
	int journal_fd = open(journal, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (journal_fd < 0) {
		print_error("fill_verify_probe", "cannot open the journal", journal, errno);
		return EXIT_TROUBLE;
	}
	struct stat journal_status;
	journal_header header;
	int read = 1;
	if (fstat(journal_fd, &journal_status) != 0)
		read = -1;
	else if (S_ISREG(journal_status.st_mode))
		read = journal_read_header(journal_fd, header);
	if (read != 0) {
		if (read < 0)
			print_error("fill_verify_probe", "cannot read the journal", journal, errno);
		else
			std::fprintf(stderr, "fill_verify_probe: '%s' is not a probe's journal\n",
				     journal);
		close(journal_fd);
		return EXIT_TROUBLE;
	}
	const char *device = header.device_path.c_str();
	struct stat status;
	std::uint64_t size = 0;
	std::uint64_t block = 0;
	int fd = -1;
	if (check_probe_target(device, status) == 0)
		fd = open_probe_target(device, status, size, block);
	if (fd < 0) {
		close(journal_fd);
		return EXIT_TROUBLE;
	}
	int exit_status = EXIT_TROUBLE;
	std::uint64_t bytes = 0;
	if (size != header.claimed_bytes || block != header.block_bytes)
		std::fprintf(stderr,
			     "fill_verify_probe: '%s' is now %llu bytes in blocks of %llu, the "
			     "journal's drive was %llu in blocks of %llu: not the same drive\n",
			     device, static_cast<unsigned long long>(size),
			     static_cast<unsigned long long>(block),
			     static_cast<unsigned long long>(header.claimed_bytes),
			     static_cast<unsigned long long>(header.block_bytes));
	else if (journal_restore(journal_fd, header, fd, bytes) != 0)
		print_error("fill_verify_probe", "cannot write the journal back to", device, errno);
	else if (journal_remove(journal) != 0)
		print_error("fill_verify_probe", "restored, but cannot remove the journal", journal,
			    errno);
	else {
		std::printf("restored %llu bytes of '%s' from '%s'\n",
			    static_cast<unsigned long long>(bytes), device, journal);
		exit_status = EXIT_PASSED;
	}
	close(fd);
	close(journal_fd);
	return exit_status;
}
