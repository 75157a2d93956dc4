// How far the run has got: the progress line on a terminal, the speeds at
// its end, what a signal interrupted, and where the read-back first found
// a difference. One process-wide record, like the generator's seed.
#pragma once

#include <cstdint>

// A file offset that is none.
inline constexpr std::uint64_t NO_OFFSET = UINT64_MAX;

struct run_progress {
	// Standard error is a terminal: the line, the end summary and the
	// signal summary are shown.
	bool shown;
	// "writing" or "reading back", or nullptr before the write phase.
	const char *phase;
	// The bytes the phase expects (fill mode: the free space at the start;
	// 0 when not known).
	std::uint64_t total;
	// Bytes written and verified so far; read by the signal handler.
	volatile std::uint64_t written;
	volatile std::uint64_t verified;
	double phase_start;
	double last_shown;
	double write_seconds;
	double read_seconds;
	// A progress line is on the terminal, not yet erased.
	bool line_open;
	// The file offset of the first byte that read back differently.
	std::uint64_t first_difference;
};

extern run_progress progress;

// Seconds on the monotonic clock.
double seconds_now();

// Starts the record; `on_terminal` says whether standard error is a
// terminal. On one, SIGINT and SIGTERM first print what was written and
// verified, then end the process as the signal does by default.
void progress_start(bool on_terminal);

// Starts the phase `phase` ("writing", "reading back") expecting `total`
// bytes (0: unknown).
void progress_phase(const char *phase, std::uint64_t total);

// Records bytes written or verified so far; on a terminal rewrites the
// line a few times a second.
void progress_written(std::uint64_t bytes);
void progress_verified(std::uint64_t bytes);

// Ends the current phase's clock.
void progress_phase_done();

// Erases the progress line, before anything else is printed.
void progress_clear();

// On a terminal, one line with the bytes written and read back and their
// speeds.
void progress_summary();
