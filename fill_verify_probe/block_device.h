// The drive as the probe and its journal see it: a block device that reads
// and writes whole ranges. Layers wrap one device and are devices
// themselves: the open descriptor at the bottom, then a counter of what was
// asked of it; the unit tests put a simulated drive at the bottom instead.
#pragma once

#include <cstddef>
#include <cstdint>

// Offsets and lengths are multiples of the logical block size, buffers
// aligned for direct I/O. Each function returns 0, or -1 with errno set.
struct block_device {
	void *context;
	int (*read)(void *context, std::uint64_t offset, unsigned char *data, std::size_t length);
	int (*write)(void *context, std::uint64_t offset, const unsigned char *data,
		     std::size_t length);
	// Makes what was written durable, past the drive's own cache.
	int (*sync)(void *context);
};

// Reads `length` bytes at `offset` from `device`. Returns 0, or -1 with
// errno set.
inline int device_read(const block_device &device, std::uint64_t offset, unsigned char *data,
		       std::size_t length)
{
	return device.read(device.context, offset, data, length);
}

// Writes `length` bytes at `offset` to `device`. Returns 0, or -1 with
// errno set.
inline int device_write(const block_device &device, std::uint64_t offset, const unsigned char *data,
			std::size_t length)
{
	return device.write(device.context, offset, data, length);
}

// Makes what was written to `device` durable. Returns 0, or -1 with errno.
inline int device_sync(const block_device &device)
{
	return device.sync(device.context);
}

// The bottom layer: an open block device (or file), read and written whole
// with pread and pwrite. An end of the device within a read is EIO.
struct fd_device {
	int fd;
};
block_device fd_block_device(fd_device &device);

// What was asked of the device below, requests and bytes, failed ones
// included: what a drive charges for.
struct device_counts {
	std::uint64_t reads = 0;
	std::uint64_t writes = 0;
	std::uint64_t read_bytes = 0;
	std::uint64_t written_bytes = 0;
	// Writes that do not start where the last write ended.
	std::uint64_t scattered_writes = 0;
	// Where the last write ended.
	std::uint64_t write_end = 0;
	std::uint64_t syncs = 0;
};

// A layer that counts every request to `below` into `counts`.
struct counting_device {
	block_device below;
	device_counts counts;
};
block_device counting_block_device(counting_device &layer);
