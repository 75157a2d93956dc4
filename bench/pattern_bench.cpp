// Bytes per second of generating and comparing one 4 MiB chunk, the CPU work
// that a run adds to each transfer, and of the checker's classification of a
// chunk against the tool's read-back. Read the ratios within one run: the
// figures move with the machine's load.
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "fill_verify/pattern.h"
#include "fill_verify_check/scan.h"
#include "lib/chunk.h"
#include "lib/error_text.h"

namespace
{

// The same stream one multiply-add at a time: each step waits on the one
// before it. This is what fill_pattern_block is measured against.
void plain_recurrence_block(unsigned char *block)
{
	std::uint64_t state = seed;
	for (std::size_t k = 0; k < CHUNK_BYTES / sizeof state; k++) {
		state = state * LCG_MULTIPLIER + LCG_INCREMENT;
		std::uint64_t word = state;
		if constexpr (std::endian::native == std::endian::big)
			word = __builtin_bswap64(word);
		std::memcpy(block + k * sizeof word, &word, sizeof word);
	}
	seed = state;
}

// A chunk buffer as the tool has it: CHUNK_BYTES aligned for direct I/O and
// to a huge page, advised to be backed by huge pages.
unsigned char *chunk_buffer()
{
	void *buffer = nullptr;
	if (posix_memalign(&buffer, HUGE_PAGE_ALIGNMENT, CHUNK_BYTES) != 0)
		std::abort();
	advise_huge_pages(buffer);
	std::memset(buffer, 0, CHUNK_BYTES);
	return static_cast<unsigned char *>(buffer);
}

// Bytes per second counted in chunks of CHUNK_BYTES, one per iteration.
void set_chunk_bytes(benchmark::State &state)
{
	state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(CHUNK_BYTES));
}

// Filling one block, again and again, with `fill`: the tool's block fill
// or the plain recurrence it replaces.
void BM_fill(benchmark::State &state, void (*fill)(unsigned char *))
{
	unsigned char *block = chunk_buffer();
	seed = SEED_START;
	while (state.KeepRunning()) {
		fill(block);
		benchmark::DoNotOptimize(block);
		benchmark::ClobberMemory();
	}
	set_chunk_bytes(state);
	std::free(block);
}
BENCHMARK_CAPTURE(BM_fill, pattern_block, fill_pattern_block);
BENCHMARK_CAPTURE(BM_fill, plain_recurrence, plain_recurrence_block);

// The read-back's test of a chunk that matches: memcmp over all of it.
int compare_chunk(unsigned char *pattern, unsigned char *read_buffer)
{
	return std::memcmp(pattern, read_buffer, CHUNK_BYTES);
}

// What the memory moves between two such buffers: the yardstick for the
// comparison, which reads the same two buffers.
int copy_chunk(unsigned char *pattern, unsigned char *read_buffer)
{
	std::memcpy(read_buffer, pattern, CHUNK_BYTES);
	return read_buffer[0];
}

// The read-back's CPU work per chunk as it was: regenerate the block into
// the pattern buffer, then compare the two. Every pass regenerates the same
// first block.
int regenerate_and_compare(unsigned char *pattern, unsigned char *read_buffer)
{
	seed = SEED_START;
	fill_pattern_block(pattern);
	return compare_chunk(pattern, read_buffer);
}

// The read-back's CPU work per chunk as it is: compare the chunk with the
// block as the block is generated, storing nothing.
int compare_while_generating(unsigned char * /* pattern */, unsigned char *read_buffer)
{
	seed = SEED_START;
	return matches_pattern_block(read_buffer, CHUNK_BYTES) ? 0 : 1;
}

// `work` on two chunk buffers that both hold the stream's first block, as a
// regenerated block and a chunk read back that matches it do.
void BM_chunk_pair(benchmark::State &state, int (*work)(unsigned char *, unsigned char *))
{
	unsigned char *pattern = chunk_buffer();
	unsigned char *read_buffer = chunk_buffer();
	seed = SEED_START;
	fill_pattern_block(pattern);
	std::memcpy(read_buffer, pattern, CHUNK_BYTES);
	while (state.KeepRunning()) {
		int result = work(pattern, read_buffer);
		benchmark::DoNotOptimize(result);
		benchmark::ClobberMemory();
	}
	set_chunk_bytes(state);
	std::free(pattern);
	std::free(read_buffer);
}
// The checker's CPU work per chunk: compare it with its block as the block
// is generated, classify it only where it differs. For data as written that
// is the read-back's comparison and one range extended.
int check_and_classify(unsigned char *pattern, unsigned char *read_buffer)
{
	seed = SEED_START;
	scan_summary summary;
	check_chunk(summary, read_buffer, pattern, CHUNK_BYTES, 0);
	finish_ranges(summary);
	return static_cast<int>(summary.ranges.size());
}

BENCHMARK_CAPTURE(BM_chunk_pair, compare, compare_chunk);
BENCHMARK_CAPTURE(BM_chunk_pair, copy, copy_chunk);
BENCHMARK_CAPTURE(BM_chunk_pair, regenerate_and_compare, regenerate_and_compare);
BENCHMARK_CAPTURE(BM_chunk_pair, compare_while_generating, compare_while_generating);
BENCHMARK_CAPTURE(BM_chunk_pair, check_and_classify, check_and_classify);

// `work` on a chunk as a run meets it: the read buffer just filled by a
// direct read of the stream's first block from a file in the current folder
// (on the disk under test; the file is removed at once), so that its bytes
// arrive from the device and not from a copy still in the processor's
// caches. Only `work` is timed, not the read.
void BM_cold_chunk(benchmark::State &state, int (*work)(unsigned char *, unsigned char *))
{
	unsigned char *pattern = chunk_buffer();
	unsigned char *read_buffer = chunk_buffer();
	std::string path = "pattern_bench.XXXXXX";
	int fd = mkostemp(path.data(), O_DIRECT);
	if (fd >= 0)
		unlink(path.c_str());
	seed = SEED_START;
	fill_pattern_block(pattern);
	if (fd < 0 || write(fd, pattern, CHUNK_BYTES) != static_cast<ssize_t>(CHUNK_BYTES)) {
		char error_text[ERROR_TEXT_BYTES];
		std::string error = "no direct I/O on a file in the current folder: " +
				    std::string(fill_error_text(error_text, errno));
		state.SkipWithError(error.c_str());
	} else {
		while (state.KeepRunning()) {
			state.PauseTiming();
			if (pread(fd, read_buffer, CHUNK_BYTES, 0) !=
			    static_cast<ssize_t>(CHUNK_BYTES)) {
				state.SkipWithError("the direct read failed");
				break;
			}
			state.ResumeTiming();
			int result = work(pattern, read_buffer);
			benchmark::DoNotOptimize(result);
			benchmark::ClobberMemory();
		}
		set_chunk_bytes(state);
	}
	if (fd >= 0)
		close(fd);
	std::free(pattern);
	std::free(read_buffer);
}
BENCHMARK_CAPTURE(BM_cold_chunk, regenerate_and_compare, regenerate_and_compare);
BENCHMARK_CAPTURE(BM_cold_chunk, compare_while_generating, compare_while_generating);

// What a damaged chunk read at offset 0 holds.
enum class damage { misplaced, corrupt, zeros, erased, corrupt_late };

// The checker's worst cases: a chunk read at offset 0 that holds the
// stream's second block (every 4 KiB block misplaced: an index search and a
// walk along the stream each), other data (corrupt: a search each), all
// zeros or all 0xff (blank: never written, or erased), or the stream's own
// block with the last byte of every 4 KiB block changed (corrupt, found only
// at the end of each block).
void BM_classify_damaged(benchmark::State &state, damage kind)
{
	unsigned char *pattern = chunk_buffer();
	unsigned char *read_buffer = chunk_buffer();
	seed = SEED_START;
	fill_pattern_block(read_buffer);
	if (kind != damage::corrupt_late)
		fill_pattern_block(read_buffer);
	if (kind == damage::corrupt) {
		for (std::size_t i = 0; i < CHUNK_BYTES; i += 8)
			read_buffer[i] ^= 0x5a;
	}
	if (kind == damage::corrupt_late) {
		for (std::size_t i = CHECK_BLOCK_BYTES - 1; i < CHUNK_BYTES; i += CHECK_BLOCK_BYTES)
			read_buffer[i] ^= 0x5a;
	}
	if (kind == damage::zeros || kind == damage::erased)
		std::memset(read_buffer, kind == damage::zeros ? 0x00 : 0xff, CHUNK_BYTES);
	while (state.KeepRunning()) {
		int ranges = check_and_classify(pattern, read_buffer);
		benchmark::DoNotOptimize(ranges);
		benchmark::ClobberMemory();
	}
	set_chunk_bytes(state);
	std::free(pattern);
	std::free(read_buffer);
}
BENCHMARK_CAPTURE(BM_classify_damaged, misplaced, damage::misplaced);
BENCHMARK_CAPTURE(BM_classify_damaged, corrupt, damage::corrupt);
BENCHMARK_CAPTURE(BM_classify_damaged, blank_zeros, damage::zeros);
BENCHMARK_CAPTURE(BM_classify_damaged, blank_erased, damage::erased);
BENCHMARK_CAPTURE(BM_classify_damaged, corrupt_at_block_ends, damage::corrupt_late);

} // namespace
