/*
 * Runs a probe of a drive from the first checks to the exit status, and undoes an earlier probe
 * from its journal. Probing checks the target and the journal's place, opens the device, fills the
 * journal header, creates the journal and only then lets probe_drive write. The journal is removed
 * when everything is back; otherwise it stays, cut down to the records still needed where those
 * are known, for the undo command. Undoing goes the other way: the header names the device, which
 * must match in size, block size and identity before journal_restore may touch it.
 */
#include "fill_verify_probe/command.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fill_verify_probe/block_device.h"
#include "fill_verify_probe/device_identity.h"
#include "fill_verify_probe/journal.h"
#include "fill_verify_probe/probe.h"
#include "fill_verify_probe/report.h"
#include "fill_verify_probe/target.h"
#include "lib/error_text.h"
#include "lib/exit_status.h"

namespace
{

// The only state shared with the signal handler, hence the type: it can be stored and read whole
// at any moment. It is not reset, so once a signal came every later stop_asked says yes.
volatile std::sig_atomic_t stop_signal = 0;

void note_signal(int signal)
{
	stop_signal = signal;
}

// SIGINT, SIGTERM and SIGHUP end the probe between two steps, after the
// blocks written have been written back.
void catch_stop_signals()
{
	// No SA_RESTART among the zeroed flags: a system call the signal interrupts may fail with
	// EINTR instead of being resumed by the kernel.
	struct sigaction action = {};
	action.sa_handler = note_signal;
	sigemptyset(&action.sa_mask);
	for (int signal : {SIGINT, SIGTERM, SIGHUP})
		sigaction(signal, &action, nullptr);
}

// What the search's watcher needs.
struct watch_context {
	// Whether standard error is a terminal, for the progress lines.
	// cppcheck-suppress unusedStructMember
	bool terminal;
};

bool stop_asked(void *context)
{
	(void)context;
	return stop_signal != 0;
}

void show_progress(void *context, const char *step)
{
	if (static_cast<watch_context *>(context)->terminal)
		std::fprintf(stderr, "fill_verify_probe: %s\n", step);
}

// A number of the probe's own, so that no drive holds its blocks before it
// writes them: at least 2^62 words away from the stream's start, farther
// than any drive is long. Returns 0, or -1 with errno set.
int draw_run(std::uint64_t &run)
{
	if (getrandom(&run, sizeof run, 0) != static_cast<ssize_t>(sizeof run))
		return -1;
	// Sets bit 62 and clears bit 63, leaving 62 random bits: a draw of 0 becomes 2^62, a draw of
	// all ones 2^63 - 1.
	run = (run | (1ULL << 62)) & ~(1ULL << 63);
	return 0;
}

// Prints what a write back left undone: the damaged records and those that
// could not be written back, and keeps the journal for them only.
void report_outcome(const char *device, const char *journal_path, int journal_fd,
		    const journal_header &header, const journal_outcome &outcome)
{
	char text[ERROR_TEXT_BYTES];
	for (const journal_record_note &note : outcome.damaged) {
		// A length of 0 marks a record whose head is damaged. Its place on the drive is then
		// unknown, so only its place in the journal can be told.
		if (note.length == 0)
			std::fprintf(
			    stderr,
			    "fill_verify_probe: the journal '%s' is damaged: record %zu "
			    "(%llu bytes at byte %lld of the journal) cannot be read: what it "
			    "kept is lost\n",
			    journal_path, note.number,
			    static_cast<unsigned long long>(note.journal_bytes),
			    static_cast<long long>(note.at));
		else
			std::fprintf(
			    stderr,
			    "fill_verify_probe: the journal '%s' is damaged: record %zu "
			    "(%llu bytes at offset %llu of '%s') cannot be read: its original "
			    "is lost, the drive holds the probe's blocks there\n",
			    journal_path, note.number, static_cast<unsigned long long>(note.length),
			    static_cast<unsigned long long>(note.offset), device);
	}
	for (const journal_record_note &note : outcome.failed)
		std::fprintf(stderr,
			     "fill_verify_probe: the device '%s' failed to take back record %zu "
			     "(%llu bytes at offset %llu): %d %s\n",
			     device, note.number, static_cast<unsigned long long>(note.length),
			     static_cast<unsigned long long>(note.offset), note.error,
			     fill_error_text(text, note.error));
	std::vector<journal_record_note> keep = outcome.damaged;
	keep.insert(keep.end(), outcome.failed.begin(), outcome.failed.end());
	// journal_keep_only copies the records in the order given, and journal_restore lets the
	// earliest record of a place win, so they must go back in their old order. std::unique also
	// needs the sort, as it drops only neighbours.
	std::sort(keep.begin(), keep.end(),
		  [](const journal_record_note &a, const journal_record_note &b) {
			  return a.number < b.number;
		  });
	keep.erase(std::unique(keep.begin(), keep.end(),
			       [](const journal_record_note &a, const journal_record_note &b) {
				       return a.number == b.number;
			       }),
		   keep.end());
	// With no record named, for example when the journal could not be read, the journal is left
	// whole.
	if (keep.empty())
		return;
	// On success a new file has been renamed over `journal_path`, while `journal_fd` still refers
	// to the old one. After this the descriptor is good for closing only.
	if (journal_keep_only(journal_path, journal_fd, header, keep) != 0)
		print_error("fill_verify_probe",
			    "cannot drop the records written back from the journal", journal_path,
			    errno);
	else
		std::fprintf(
		    stderr,
		    "fill_verify_probe: the journal '%s' keeps only the %zu records above\n",
		    journal_path, keep.size());
}

// Prints the device errors a finished probe met.
void report_device_errors(const char *device, const probe_result &result)
{
	if (result.device_errors == 0)
		return;
	char text[ERROR_TEXT_BYTES];
	std::fprintf(stderr,
		     "fill_verify_probe: the device '%s' failed to read or write %llu blocks "
		     "(device errors), the first a %s at offset %llu: %d %s\n",
		     device, static_cast<unsigned long long>(result.device_errors),
		     result.first_error_written ? "write" : "read",
		     static_cast<unsigned long long>(result.first_error_offset), result.first_error,
		     fill_error_text(text, result.first_error));
}

double seconds_since(const timespec &start)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	// The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s gives 2 - 0.8 =
	// 1.2.
	return static_cast<double>(now.tv_sec - start.tv_sec) +
	       static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Whether a journal is pending at `path`, printed. Returns 1 when one is, 0
// when not.
int journal_pending(const char *path)
{
	struct stat status;
	// lstat looks at a link itself, so even a link to nothing counts as pending. So does a path
	// that cannot be examined for another reason than ENOENT: in doubt no probe starts.
	if (lstat(path, &status) != 0 && errno == ENOENT)
		return 0;
	std::fprintf(stderr,
		     "fill_verify_probe: a journal of an earlier probe is pending at '%s': run "
		     "'fill_verify_probe --undo %s' first\n",
		     path, path);
	return 1;
}

// Says why the probe did not finish.
void report_failure(const char *device, const char *journal_path, const probe_result &result)
{
	switch (result.failure) {
	case probe_failure::none:
		break;
	case probe_failure::stopped:
		std::fprintf(stderr, "fill_verify_probe: stopped by a signal\n");
		break;
	case probe_failure::log:
		print_error("fill_verify_probe", "the journal failed", journal_path,
			    result.failure_errno);
		break;
	case probe_failure::device:
		print_error("fill_verify_probe", "the device failed", device, result.failure_errno);
		break;
	case probe_failure::too_small:
	case probe_failure::other:
		print_error("fill_verify_probe", "cannot probe", device, result.failure_errno);
		break;
	}
}

// The probe itself on the open `fd`, its journal created from `header`.
// Returns the exit status.
int probe_open_device(int fd, const char *device, const char *journal_path, journal_header &header,
		      bool json, const probe_limits &limits)
{
	// Also sets `header.records_start`, which the restore needs. It creates the file with O_EXCL,
	// so a journal that appeared since the pending check makes it fail rather than be overwritten.
	int journal_fd = journal_create(journal_path, header);
	if (journal_fd < 0) {
		print_error("fill_verify_probe", "cannot create the journal", journal_path, errno);
		return EXIT_TROUBLE;
	}
	// The layers: the descriptor, a counter over it; the journal as the
	// undo log.
	fd_device bottom = {fd};
	// `setup` reaches these layers through pointers: they, `header` and `watch` must stay in place
	// until probe_drive returns, and `log.outcome` and `counter.counts` are read after that.
	counting_device counter = {fd_block_device(bottom), {}};
	journal_log log = {journal_fd, &header, {}};
	watch_context watch = {isatty(STDERR_FILENO) == 1};
	probe_setup setup = {counting_block_device(counter),
			     journal_undo_log(log),
			     {&watch, stop_asked, show_progress},
			     header.claimed_bytes,
			     header.block_bytes,
			     header.run};
	timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	catch_stop_signals();
	probe_result result;
	int status = probe_drive(setup, limits, result);
	report_device_errors(device, result);
	if (status != 0)
		report_failure(device, journal_path, result);
	// Comes before the close, since report_outcome copies the kept records out of `journal_fd`.
	if (!result.restored) {
		report_outcome(device, journal_path, journal_fd, header, log.outcome);
		std::fprintf(stderr,
			     "fill_verify_probe: the blocks written are not all back: run "
			     "'fill_verify_probe --undo %s'\n",
			     journal_path);
	}
	close(journal_fd);
	// The journal holds the only copy of the originals, so it goes only once they are back.
	// Failing to remove it is printed but does not change the exit status.
	if (result.restored && journal_remove(journal_path) != 0)
		print_error("fill_verify_probe", "cannot remove the journal", journal_path, errno);
	probe_report report = {device, header.block_bytes, &result, &counter.counts,
			       seconds_since(start)};
	if (status != 0) {
		// A failed probe still gives a JSON report, naming the journal only while it is needed;
		// the text report is left out.
		if (json)
			print_probe_json(report, result.restored ? nullptr : journal_path);
		return EXIT_TROUBLE;
	}
	if (json)
		print_probe_json(report, nullptr);
	else
		print_probe_text(report);
	return probe_passed(report) ? EXIT_PASSED : EXIT_FAILED;
}

} // namespace

int probe_command(const char *device, const char *journal, bool json, std::uint64_t cache_bound)
{
	probe_limits limits = DEFAULT_LIMITS;
	if (cache_bound != 0)
		limits.push_bytes = cache_bound;
	struct stat status;
	if (check_probe_target(device, status) != 0)
		return EXIT_TROUBLE;
	// The journal's place is known before the device is opened only when
	// given; the default folder is checked the same way.
	std::string default_place = std::string(JOURNAL_FOLDER) + "/probe.journal";
	// Only the folder of the default place counts here: the real default name is made from the
	// size too, known once the device is open.
	const char *where = journal != nullptr ? journal : default_place.c_str();
	if (journal_on_device(where, device, status.st_rdev) != 0 ||
	    check_journal_file_system(where) != 0)
		return EXIT_TROUBLE;
	if (journal != nullptr && journal_pending(journal) != 0)
		return EXIT_TROUBLE;

	std::uint64_t size = 0;
	std::uint64_t block = 0;
	int fd = open_probe_target(device, status, size, block);
	if (fd < 0)
		return EXIT_TROUBLE;
	// Stays the result unless the probe itself runs, so each refusal below needs only to print.
	int exit_status = EXIT_TROUBLE;
	journal_header header;
	header.device_path = device;
	// These fields let an undo recognise the drive later. `run` is drawn below, and
	// `records_start` is set by journal_create.
	header.claimed_bytes = size;
	header.block_bytes = block;
	header.device_number = status.st_rdev;
	header.identity = device_identity(status.st_rdev);
	std::string default_journal = default_journal_path(device, status.st_rdev, size);
	// The conditions run in order and the first that fails ends the chain, so the journal folder
	// is made only when nothing is pending. The default journal is checked even when another was
	// given: a pending one there stops this probe too.
	if (size < smallest_probed(block, DEFAULT_LIMITS))
		std::fprintf(
		    stderr,
		    "fill_verify_probe: '%s' is too small to probe: %llu bytes, at least "
		    "%llu are needed (its first MiB is never written)\n",
		    device, static_cast<unsigned long long>(size),
		    static_cast<unsigned long long>(smallest_probed(block, DEFAULT_LIMITS)));
	else if (draw_run(header.run) != 0)
		print_error("fill_verify_probe", "cannot draw the probe's number for", device,
			    errno);
	else if (find_pending_journal(journal, header.identity, status.st_rdev) == 0 &&
		 journal_pending(default_journal.c_str()) == 0 &&
		 (journal != nullptr || make_journal_folder() == 0))
		exit_status = probe_open_device(
		    fd, device, journal != nullptr ? journal : default_journal.c_str(), header,
		    json, limits);
	close(fd);
	return exit_status;
}

int undo_command(const char *journal)
{
	// The journal a link points to is the one written back and removed.
	const char *given = journal;
	char resolved[PATH_MAX];
	// When the path cannot be resolved, `journal` stays as given and the open below reports the
	// reason.
	if (realpath(given, resolved) != nullptr)
		journal = resolved;
	// O_NONBLOCK: a FIFO given as the journal would otherwise wait for a
	// writer for ever; a journal is a regular file.
	int journal_fd = open(journal, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (journal_fd < 0) {
		print_error("fill_verify_probe", "cannot open the journal", given, errno);
		return EXIT_TROUBLE;
	}
	struct stat journal_status;
	journal_header header;
	// Starts as 1, "not a journal", so anything but a regular file is turned down without being
	// read.
	int read = 1;
	if (fstat(journal_fd, &journal_status) != 0)
		read = -1;
	else if (S_ISREG(journal_status.st_mode))
		read = journal_read_header(journal_fd, header);
	if (read != 0) {
		if (read < 0)
			print_error("fill_verify_probe", "cannot read the journal", given, errno);
		else
			std::fprintf(stderr, "fill_verify_probe: '%s' is not a probe's journal\n",
				     given);
		close(journal_fd);
		return EXIT_TROUBLE;
	}
	// Points into `header`, whose path must not change while `device` is in use.
	const char *device = header.device_path.c_str();
	struct stat status;
	std::uint64_t size = 0;
	std::uint64_t block = 0;
	int fd = -1;
	// `fd` stays -1 when the check fails, so both failures end in the one exit below.
	if (check_probe_target(device, status) == 0)
		fd = open_probe_target(device, status, size, block);
	if (fd < 0) {
		close(journal_fd);
		return EXIT_TROUBLE;
	}
	int exit_status = EXIT_TROUBLE;
	std::string difference =
	    identity_difference(header.identity, device_identity(status.st_rdev));
	fd_device bottom = {fd};
	journal_outcome outcome;
	// The cheap comparisons come first and write nothing. journal_restore then gets `false` for
	// `trusted`, so it also compares the drive's sectors with the journal and gives up before its
	// first write if one is foreign.
	if (size != header.claimed_bytes || block != header.block_bytes) {
		std::fprintf(stderr,
			     "fill_verify_probe: '%s' is now %llu bytes in blocks of %llu, the "
			     "journal's drive was %llu in blocks of %llu: not the same drive\n",
			     device, static_cast<unsigned long long>(size),
			     static_cast<unsigned long long>(block),
			     static_cast<unsigned long long>(header.claimed_bytes),
			     static_cast<unsigned long long>(header.block_bytes));
	} else if (!difference.empty()) {
		std::fprintf(stderr,
			     "fill_verify_probe: '%s' is not the drive of the journal '%s': %s: "
			     "nothing was written back, the journal is kept\n",
			     device, journal, difference.c_str());
	} else if (journal_restore(journal_fd, header, fd_block_device(bottom), false, outcome) ==
		   0) {
		// By now the originals are back on the drive, yet a journal that cannot be removed leaves
		// the status at EXIT_TROUBLE, as it would still count as pending.
		if (journal_remove(journal) != 0) {
			print_error("fill_verify_probe", "restored, but cannot remove the journal",
				    journal, errno);
		} else {
			std::printf("restored %llu bytes of '%s' from '%s'\n",
				    static_cast<unsigned long long>(outcome.restored_bytes), device,
				    journal);
			exit_status = EXIT_PASSED;
		}
	} else if (outcome.journal_failed) {
		// Tested before the foreign sectors, as a journal error can occur after some were counted.
		// `errno` is still the one journal_restore left.
		print_error("fill_verify_probe", "cannot read the journal", journal, errno);
	} else if (outcome.foreign_sectors != 0) {
		std::fprintf(
		    stderr,
		    "fill_verify_probe: '%s' is not the drive of the journal '%s', or was "
		    "written since: %llu of %llu sectors hold neither what the probe wrote "
		    "nor what was there before, the first at offset %llu: nothing was "
		    "written back, the journal is kept\n",
		    device, journal, static_cast<unsigned long long>(outcome.foreign_sectors),
		    static_cast<unsigned long long>(outcome.checked_sectors),
		    static_cast<unsigned long long>(outcome.first_foreign));
	} else {
		// What remains are damaged or failed records. The journal is cut down to them, so another
		// undo tries just those again.
		report_outcome(device, journal, journal_fd, header, outcome);
		std::fprintf(stderr,
			     "fill_verify_probe: restored %llu bytes of '%s' from '%s'; the rest "
			     "is not back\n",
			     static_cast<unsigned long long>(outcome.restored_bytes), device,
			     journal);
	}
	close(fd);
	close(journal_fd);
	return exit_status;
}
