// Reading the test file back and comparing it with the regenerated pattern.
#pragma once

#include <cstddef>
#include <cstdint>

// The listing of a bad chunk stops after this many differences and one more.
inline constexpr int MAX_LISTED_DIFFERENCES = 10;

// Rewinds, drops the page cache (system-wide where allowed, and the file's own
// pages), and compares `bytes_to_verify` bytes of the file, chunk by chunk,
// with blocks regenerated from SEED_START, sized as the write phase sized its
// transfers; `pattern` receives a block only for a chunk that differs, for
// its listing. Stops at the first chunk that fails to read, differs, or ends
// early (a read of 0 bytes: the file is shorter than what was written).
// Where the file is read through the page cache (opened without O_DIRECT),
// first asks the kernel whether any of those pages stayed in memory after
// the drop (another process maps them): reads of them would not reach the
// storage, and the read-back fails at once, saying so.
// Returns 0 when every byte matched, -1 after printing "Read back failed to
// match" (and, for a differing chunk, its differences) or the resident bytes.
int run_read_back(int fd, unsigned char *pattern, unsigned char *read_buffer,
		  std::uint64_t bytes_to_verify);

// Prints "Original 0x%x ReadBack 0x%x index %lld" for each of the first `n`
// bytes where `pattern` and `read_buffer` differ, bytes taken as signed chars;
// after the eleventh, prints "More than 10 differences" with no line end and
// stops.
void list_differences(const unsigned char *pattern, const unsigned char *read_buffer,
		      std::size_t n);

// The index of the first of the first `n` bytes where `pattern` and
// `read_buffer` differ, or `n` when none does.
std::size_t first_difference(const unsigned char *pattern, const unsigned char *read_buffer,
			     std::size_t n);
