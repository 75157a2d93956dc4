// What a run costs on a cheap USB stick: a drive that serves one request at a
// time, writes at 15 MiB/s and pays 3 ms for a write that does not start
// where the last write ended (its flash rewrites a block), and reads at
// 30 MiB/s with 0.3 ms for a read that does not start where the last read
// ended. The unit tests' simulated drives and the FUSE fault file system
// (tests/fuse/fault_fs.cpp) count with this one header, so that both charge
// the same requests the same seconds.
//
// What a request is. A drive below a loop device and FUSE does not see the
// program's calls: the kernel cuts a transfer into pieces (1 MiB for FUSE,
// the loop device's own limit before that) and may join adjacent ones. So
// the counters take pieces, in the order they arrive, and join them again:
// a piece continues the current request when it is of the same kind (read
// or write) as the piece before it, of either kind, and starts where that
// one ended. Every other piece starts a new request. A request is
// non-sequential when it does not start where the last one of its kind
// ended (a write after reads is sequential if it continues the last
// write); the first of each kind is non-sequential. Cutting a request
// anywhere, or joining two that continue each other, changes no counter
// but `pieces`, and the seconds depend only on the bytes and the
// non-sequential counts; two calls that continue each other with nothing
// between them count as one request, as the drive cannot tell them apart
// and charges them the same. The counts are the program's own as long as
// it has one request in flight at a time; pieces of concurrent requests
// are counted in the order they arrive.
#pragma once

#include <cstdint>

// The stick's speeds and the price of a request that does not continue the
// last one of its kind.
struct cost_model {
	std::uint64_t write_bytes_per_second = 15 * 1048576ULL;
	std::uint64_t read_bytes_per_second = 30 * 1048576ULL;
	std::uint64_t write_seek_us = 3000;
	std::uint64_t read_seek_us = 300;
};

// What a drive was asked for, one kind of transfer.
struct cost_kind_counters {
	std::uint64_t requests = 0;
	std::uint64_t nonsequential = 0;
	std::uint64_t bytes = 0;
	// The pieces as they arrived (depends on how the kernel cuts requests).
	std::uint64_t pieces = 0;
	// Where the last piece of this kind ended.
	std::uint64_t end = 0;
	bool seen = false;
};

struct cost_counters {
	cost_kind_counters reads;
	cost_kind_counters writes;
	// Whether the last piece of either kind was a write.
	bool last_was_write = false;
};

// Counts one piece of `length` bytes at `offset`, read or written. A piece
// of no bytes counts nothing.
inline void cost_account(cost_counters &counters, std::uint64_t offset, std::uint64_t length,
			 bool is_write)
{
	if (length == 0)
		return;
	cost_kind_counters &kind = is_write ? counters.writes : counters.reads;
	bool sequential = kind.seen && kind.end == offset;
	if (!sequential)
		kind.nonsequential++;
	if (!sequential || counters.last_was_write != is_write)
		kind.requests++;
	kind.bytes += length;
	kind.pieces++;
	kind.end = offset + length;
	kind.seen = true;
	counters.last_was_write = is_write;
}

// The modelled seconds of what was counted.
inline double cost_seconds(const cost_counters &counters, const cost_model &model)
{
	return static_cast<double>(counters.writes.bytes) /
		   static_cast<double>(model.write_bytes_per_second) +
	       static_cast<double>(counters.writes.nonsequential * model.write_seek_us) / 1e6 +
	       static_cast<double>(counters.reads.bytes) /
		   static_cast<double>(model.read_bytes_per_second) +
	       static_cast<double>(counters.reads.nonsequential * model.read_seek_us) / 1e6;
}
