// Bytes per second of generating and comparing one 4 MiB chunk, the CPU work
// that a run adds to each transfer. Read the ratios within one run: the
// figures move with the machine's load.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <benchmark/benchmark.h>

#include "fill_verify/chunk.h"
#include "fill_verify/pattern.h"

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

// A chunk buffer as the tool has it: CHUNK_BYTES aligned for direct I/O.
unsigned char *chunk_buffer()
{
	void *buffer = nullptr;
	if (posix_memalign(&buffer, BUFFER_ALIGNMENT, CHUNK_BYTES) != 0)
		std::abort();
	std::memset(buffer, 0, CHUNK_BYTES);
	return static_cast<unsigned char *>(buffer);
}

void set_chunk_bytes(benchmark::State &state, int chunks_per_iteration)
{
	state.SetBytesProcessed(state.iterations() * chunks_per_iteration *
				static_cast<std::int64_t>(CHUNK_BYTES));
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
	set_chunk_bytes(state, 1);
	std::free(block);
}
BENCHMARK_CAPTURE(BM_fill, pattern_block, fill_pattern_block);
BENCHMARK_CAPTURE(BM_fill, plain_recurrence, plain_recurrence_block);

// The read-back's test of a chunk that matches: memcmp over all of it.
void BM_chunk_compare(benchmark::State &state)
{
	unsigned char *pattern = chunk_buffer();
	unsigned char *read_buffer = chunk_buffer();
	seed = SEED_START;
	fill_pattern_block(pattern);
	std::memcpy(read_buffer, pattern, CHUNK_BYTES);
	while (state.KeepRunning()) {
		int differs = std::memcmp(pattern, read_buffer, CHUNK_BYTES);
		benchmark::DoNotOptimize(differs);
		benchmark::ClobberMemory();
	}
	set_chunk_bytes(state, 1);
	std::free(pattern);
	std::free(read_buffer);
}
BENCHMARK(BM_chunk_compare);

// What the memory moves between two such buffers: the yardstick for the
// comparison, which reads the same two buffers.
void BM_chunk_copy(benchmark::State &state)
{
	unsigned char *from = chunk_buffer();
	unsigned char *to = chunk_buffer();
	while (state.KeepRunning()) {
		std::memcpy(to, from, CHUNK_BYTES);
		benchmark::DoNotOptimize(to);
		benchmark::ClobberMemory();
	}
	set_chunk_bytes(state, 1);
	std::free(from);
	std::free(to);
}
BENCHMARK(BM_chunk_copy);

// The read-back's CPU work per chunk: regenerate the block, compare it.
void BM_regenerate_and_compare(benchmark::State &state)
{
	unsigned char *pattern = chunk_buffer();
	unsigned char *read_buffer = chunk_buffer();
	seed = SEED_START;
	fill_pattern_block(read_buffer);
	while (state.KeepRunning()) {
		// Every pass regenerates the same first block.
		seed = SEED_START;
		fill_pattern_block(pattern);
		int differs = std::memcmp(pattern, read_buffer, CHUNK_BYTES);
		benchmark::DoNotOptimize(differs);
		benchmark::ClobberMemory();
	}
	set_chunk_bytes(state, 1);
	std::free(pattern);
	std::free(read_buffer);
}
BENCHMARK(BM_regenerate_and_compare);

} // namespace
