#include "fill_verify_check/scan.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "fill_verify/pattern.h"
#include "lib/chunk.h"
#include "lib/full_io.h"

namespace
{

constexpr std::uint64_t MEBIBYTE = 1048576;

void close_range(scan_summary &summary)
{
	if (!summary.has_open)
		return;
	const class_range &range = summary.open;
	auto kind = static_cast<std::size_t>(range.kind);
	summary.range_count[kind]++;
	if (summary.listed[kind].size() < LISTED_RANGES)
		summary.listed[kind].push_back(range);
	if (summary.ranges.size() < KEPT_RANGES)
		summary.ranges.push_back(range);
	else
		summary.ranges_complete = false;
	summary.has_open = false;
}

double seconds_now()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

unsigned long long mebibytes(std::uint64_t bytes)
{
	return static_cast<unsigned long long>(bytes / MEBIBYTE);
}

void print_progress(const scan_summary &summary, std::uint64_t total, double elapsed)
{
	const std::uint64_t *bytes = summary.class_bytes;
	double rate = elapsed > 0 ? static_cast<double>(summary.bytes_checked) /
					static_cast<double>(MEBIBYTE) / elapsed
				  : 0.0;
	std::fprintf(stderr,
		     "\r%llu of %llu MiB, %llu MiB/s; MiB ok %llu, misplaced %llu, blank %llu, "
		     "corrupt %llu, unreadable %llu ",
		     mebibytes(summary.bytes_checked), mebibytes(total),
		     static_cast<unsigned long long>(rate), mebibytes(bytes[0]),
		     mebibytes(bytes[1]), mebibytes(bytes[2]), mebibytes(bytes[3]),
		     mebibytes(bytes[4]));
}

// A direct read must cover whole blocks of the device; the file or device
// ends where the kernel says.
std::size_t whole_blocks(std::size_t length)
{
	return (length + CHECK_BLOCK_BYTES - 1) / CHECK_BLOCK_BYTES * CHECK_BLOCK_BYTES;
}

// The chunk at `offset` whose read failed, block by block: the blocks that
// read are classified, the others are unreadable. Returns the bytes covered.
std::size_t salvage_chunk(int fd, scan_summary &summary, unsigned char *buffer,
			  const unsigned char *pattern, std::size_t length, std::uint64_t offset)
{
	std::size_t done = 0;
	while (done < length) {
		std::size_t block = std::min(CHECK_BLOCK_BYTES, length - done);
		ssize_t n = read_fully(fd, buffer + done, whole_blocks(block), offset + done);
		if (n == 0)
			break;
		if (n < 0)
			add_bytes(summary, offset + done, block, {block_class::unreadable, 0});
		else
			classify_chunk(summary, buffer + done, pattern + done,
				       std::min(block, static_cast<std::size_t>(n)), offset + done);
		done += block;
	}
	return done;
}

} // namespace

void add_bytes(scan_summary &summary, std::uint64_t offset, std::uint64_t length,
	       block_verdict verdict)
{
	summary.bytes_checked += length;
	summary.class_bytes[static_cast<std::size_t>(verdict.kind)] += length;
	class_range &open = summary.open;
	if (summary.has_open && open.kind == verdict.kind && open.offset + open.length == offset &&
	    (verdict.kind != block_class::misplaced ||
	     open.source + open.length == verdict.source)) {
		open.length += length;
		return;
	}
	close_range(summary);
	summary.open = {verdict.kind, offset, length,
			verdict.kind == block_class::ok ? offset : verdict.source};
	if (verdict.kind != block_class::ok && verdict.kind != block_class::misplaced)
		summary.open.source = 0;
	summary.has_open = true;
}

void finish_ranges(scan_summary &summary)
{
	close_range(summary);
}

void classify_chunk(scan_summary &summary, const unsigned char *data, const unsigned char *expected,
		    std::size_t length, std::uint64_t offset)
{
	if (std::memcmp(data, expected, length) == 0) {
		add_bytes(summary, offset, length, {block_class::ok, offset});
		return;
	}
	// A blank chunk (a device never written, erased, or past a fake's real
	// capacity) costs one pass, not one per block. (No block of the stream
	// is blank: a word of all zeros or all ones is followed by another.)
	if (is_blank(data, length)) {
		add_bytes(summary, offset, length, {block_class::blank, 0});
		return;
	}
	for (std::size_t at = 0; at < length; at += CHECK_BLOCK_BYTES) {
		std::size_t block = std::min(CHECK_BLOCK_BYTES, length - at);
		add_bytes(summary, offset + at, block,
			  classify_block(data + at, expected + at, block, offset + at));
	}
}

void check_chunk(scan_summary &summary, const unsigned char *data, unsigned char *pattern,
		 std::size_t length, std::uint64_t offset)
{
	std::uint64_t block_start = seed;
	if (matches_pattern_block(data, length)) {
		add_bytes(summary, offset, length, {block_class::ok, offset});
		return;
	}
	// A blank chunk needs no block of the stream (`seed` is one block on
	// already): one pass over the data.
	if (is_blank(data, length)) {
		add_bytes(summary, offset, length, {block_class::blank, 0});
		return;
	}
	seed = block_start;
	fill_pattern_block(pattern);
	classify_chunk(summary, data, pattern, length, offset);
}

int scan_file(int fd, std::uint64_t bytes, unsigned char *pattern, unsigned char *buffer,
	      bool progress, scan_summary &summary)
{
	double start = seconds_now();
	double last_shown = start;
	seed = SEED_START;
	int result = 0;
	for (std::uint64_t offset = 0; offset < bytes;) {
		auto length =
		    static_cast<std::size_t>(std::min<std::uint64_t>(bytes - offset, CHUNK_BYTES));
		ssize_t n = read_fully(fd, buffer, whole_blocks(length), offset);
		std::size_t got = 0;
		if (n < 0) {
			fill_pattern_block(pattern);
			got = salvage_chunk(fd, summary, buffer, pattern, length, offset);
		} else {
			got = std::min(length, static_cast<std::size_t>(n));
			check_chunk(summary, buffer, pattern, got, offset);
		}
		offset += got;
		if (got < length) {
			// The end of the file came first.
			result = -1;
			break;
		}
		if (progress && seconds_now() - last_shown >= 1.0) {
			last_shown = seconds_now();
			print_progress(summary, bytes, last_shown - start);
		}
	}
	finish_ranges(summary);
	if (progress) {
		print_progress(summary, bytes, seconds_now() - start);
		std::fputc('\n', stderr);
	}
	return result;
}
