/*
 * Keeps one process-wide record of how far the run has got and turns it into a line redrawn in
 * place on standard error. A phase is opened with progress_phase, fed running totals through
 * progress_written or progress_verified, and closed by progress_phase_done, which stores its
 * duration for the final summary. The signal handler reads the same totals, so an interrupted run
 * still reports them. Without a terminal the totals and times are still recorded, but no line is
 * drawn and no handler is installed.
 */
#include "fill_verify/progress.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

run_progress progress = {false, nullptr, 0, 0, 0, 0.0, 0.0, 0.0, 0.0, false, NO_OFFSET};

namespace
{

constexpr double MEBIBYTE = 1048576.0;
// Back to the start of the line, and the control sequence that erases from
// the cursor to the end of the line.
constexpr char LINE_START[] = {'\r', '\0'};
constexpr char ERASE_REST[] = {'\033', '[', 'K', '\0'};
// How often the line is rewritten.
constexpr double SHOW_EVERY_SECONDS = 0.25;

// Appends `text` to `line` at `length` (bounded by `size`).
void append(char *line, std::size_t size, std::size_t &length, const char *text)
{
	// One byte is kept back for the terminator, so text that does not fit is cut short instead of
	// running past the buffer.
	for (; *text != '\0' && length + 1 < size; ++text)
		line[length++] = *text;
	line[length] = '\0';
}

// Appends `value` in decimal; only plain stores, so a signal handler may use it.
void append_number(char *line, std::size_t size, std::size_t &length, std::uint64_t value)
{
	// The largest 64-bit value has 20 decimal digits, so 24 places are enough.
	char digits[24];
	std::size_t count = 0;
	// Digits come out lowest first and are copied back in reverse: 305 is gathered as 5, 0, 3. The
	// test at the end of the loop lets zero still give one digit.
	do {
		digits[count++] = static_cast<char>('0' + value % 10);
		value /= 10;
	} while (value != 0);
	while (count > 0 && length + 1 < size)
		line[length++] = digits[--count];
	line[length] = '\0';
}

// SIGINT or SIGTERM on a terminal: says what was written and verified,
// then dies of the signal as it would have without the handler.
extern "C" void on_stop_signal(int signal_number)
{
	char line[512];
	std::size_t length = 0;
	line[0] = '\0';
	append(line, sizeof line, length, LINE_START);
	append(line, sizeof line, length, ERASE_REST);
	append(line, sizeof line, length, "fill_verify: stopped by ");
	append(line, sizeof line, length, signal_number == SIGINT ? "SIGINT" : "SIGTERM");
	append(line, sizeof line, length, " after writing ");
	append_number(line, sizeof line, length, progress.written);
	append(line, sizeof line, length, " bytes (");
	append_number(line, sizeof line, length, progress.written / 1048576);
	append(line, sizeof line, length, " MiB) and verifying ");
	append_number(line, sizeof line, length, progress.verified);
	append(line, sizeof line, length, " bytes (");
	append_number(line, sizeof line, length, progress.verified / 1048576);
	append(line, sizeof line, length,
	       " MiB): only the verified bytes are tested, and the test file stays\n");
	// The message goes out with write because stdio is not async-signal-safe: the signal may have
	// arrived in the middle of another print.
	ssize_t ignored = write(STDERR_FILENO, line, length);
	static_cast<void>(ignored);
	// The signal is blocked while its own handler runs, so the raised one stays pending until the
	// handler returns and then meets the default action. The parent process thus sees a death by
	// signal, not a normal exit.
	std::signal(signal_number, SIG_DFL);
	std::raise(signal_number);
}

// "about 42 s left", "about 7 min left", "about 3 h 5 min left", or "" when
// nothing can be told.
void describe_time_left(double seconds, char *text, std::size_t size)
{
	if (seconds < 0) {
		text[0] = '\0';
		return;
	}
	// Rounding comes before the unit is chosen, so 119.6 s becomes 120 and reads as 2 min. 11100 s
	// gives 3 h, and the remaining 300 s give 5 min.
	auto whole = static_cast<unsigned long long>(std::llround(seconds));
	if (whole < 120)
		std::snprintf(text, size, ", about %llu s left", whole);
	else if (whole < 7200)
		std::snprintf(text, size, ", about %llu min left", whole / 60);
	else
		std::snprintf(text, size, ", about %llu h %llu min left", whole / 3600,
			      whole % 3600 / 60);
}

// Draws the line from the average speed since the phase began, not the speed of the last interval.
// With 300 of 1024 MiB done after 3 s the rate is 100 MiB/s, and the other 724 MiB give about 7 s
// left.
void show_line(std::uint64_t done)
{
	double elapsed = seconds_now() - progress.phase_start;
	double rate = elapsed > 0 ? static_cast<double>(done) / MEBIBYTE / elapsed : 0.0;
	char left[64];
	left[0] = '\0';
	// The subtraction below is unsigned and would wrap if more than the expected bytes were done;
	// a zero rate would divide by zero.
	if (progress.total > done && rate > 0)
		describe_time_left(static_cast<double>(progress.total - done) / MEBIBYTE / rate,
				   left, sizeof left);
	if (progress.total > 0)
		std::fprintf(stderr, "%s%s %llu of %llu MiB, %.1f MiB/s%s%s", LINE_START,
			     progress.phase, static_cast<unsigned long long>(done / 1048576),
			     static_cast<unsigned long long>(progress.total / 1048576), rate, left,
			     ERASE_REST);
	else
		std::fprintf(stderr, "%s%s %llu MiB, %.1f MiB/s%s", LINE_START, progress.phase,
			     static_cast<unsigned long long>(done / 1048576), rate, ERASE_REST);
	progress.line_open = true;
}

void maybe_show(std::uint64_t done)
{
	if (!progress.shown)
		return;
	double now = seconds_now();
	if (now - progress.last_shown < SHOW_EVERY_SECONDS)
		return;
	progress.last_shown = now;
	show_line(done);
}

double mebibytes_per_second(std::uint64_t bytes, double seconds)
{
	return seconds > 0 ? static_cast<double>(bytes) / MEBIBYTE / seconds : 0.0;
}

} // namespace

double seconds_now()
{
	timespec now{};
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void progress_start(bool on_terminal)
{
	progress.shown = on_terminal;
	if (!on_terminal)
		return;
	struct sigaction action {
	};
	action.sa_handler = on_stop_signal;
	sigemptyset(&action.sa_mask);
	sigaction(SIGINT, &action, nullptr);
	sigaction(SIGTERM, &action, nullptr);
}

void progress_phase(const char *phase, std::uint64_t total)
{
	progress.phase = phase;
	progress.total = total;
	progress.phase_start = seconds_now();
	// Counting from the phase start holds back the first line for a full interval, so a very short
	// phase may draw none.
	progress.last_shown = progress.phase_start;
}

void progress_written(std::uint64_t bytes)
{
	progress.written = bytes;
	maybe_show(bytes);
}

void progress_verified(std::uint64_t bytes)
{
	progress.verified = bytes;
	maybe_show(bytes);
}

void progress_phase_done()
{
	double seconds = seconds_now() - progress.phase_start;
	// The phase is told by its text: anything other than "writing" is booked as reading time, so
	// renaming that phase at its caller would put its duration in the wrong field.
	if (progress.phase != nullptr && std::strcmp(progress.phase, "writing") == 0)
		progress.write_seconds = seconds;
	else
		progress.read_seconds = seconds;
	progress_clear();
}

void progress_clear()
{
	if (!progress.line_open)
		return;
	std::fputs(LINE_START, stderr);
	std::fputs(ERASE_REST, stderr);
	progress.line_open = false;
}

void progress_summary()
{
	if (!progress.shown)
		return;
	progress_clear();
	std::fprintf(
	    stderr, "fill_verify: wrote %llu MiB at %.1f MiB/s, read back %llu MiB at %.1f MiB/s\n",
	    static_cast<unsigned long long>(progress.written / 1048576),
	    mebibytes_per_second(progress.written, progress.write_seconds),
	    static_cast<unsigned long long>(progress.verified / 1048576),
	    mebibytes_per_second(progress.verified, progress.read_seconds));
}
