// Sizes shared by the run driver, the pattern generator and both phases, and
// the advice that backs a buffer with huge pages.
#pragma once

#include <cstddef>
#include <sys/mman.h>

// One transfer, one pattern block and each of the two buffers: 4 MiB.
inline constexpr std::size_t CHUNK_BYTES = 4194304;

// Direct I/O needs buffers aligned to the device's logical block; 4096 covers
// every device in use today.
inline constexpr std::size_t BUFFER_ALIGNMENT = 4096;

// Each buffer is obtained on a 2 MiB boundary (a multiple of the above), so
// that it is exactly two transparent huge pages: a 4 MiB direct transfer then
// pins 2 pages instead of 1,024 and reaches the device in fewer, larger
// requests.
inline constexpr std::size_t HUGE_PAGE_ALIGNMENT = 2097152;

static_assert(HUGE_PAGE_ALIGNMENT % BUFFER_ALIGNMENT == 0, "direct I/O alignment");
static_assert(CHUNK_BYTES % HUGE_PAGE_ALIGNMENT == 0, "a buffer is whole huge pages");

// Asks the kernel to back a CHUNK_BYTES buffer aligned to HUGE_PAGE_ALIGNMENT
// with huge pages; call it before the buffer is first touched. Where the
// kernel has transparent huge pages off, or refuses the advice, only the
// speed differs, so the outcome is not returned.
inline void advise_huge_pages(void *buffer)
{
	madvise(buffer, CHUNK_BYTES, MADV_HUGEPAGE);
}
