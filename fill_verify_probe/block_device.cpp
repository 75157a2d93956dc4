/*
 * Builds block devices out of a context pointer and three functions: one kind passes requests to a
 * file descriptor, the other counts them and hands them to the device below. The returned
 * block_device points at the caller's object, which must therefore outlive it.
 */
#include "fill_verify_probe/block_device.h"

#include <cerrno>
#include <sys/types.h>
#include <unistd.h>

#include "lib/full_io.h"

namespace
{

int fd_read(void *context, std::uint64_t offset, unsigned char *data, std::size_t length)
{
	int got = read_all(static_cast<fd_device *>(context)->fd, data, length,
			   static_cast<off_t>(offset));
	if (got == 1)
		errno = EIO; // the device ended before the range
	return got == 0 ? 0 : -1;
}

int fd_write(void *context, std::uint64_t offset, const unsigned char *data, std::size_t length)
{
	return write_all(static_cast<fd_device *>(context)->fd, data, length,
			 static_cast<off_t>(offset));
}

int fd_sync(void *context)
{
	return fsync(static_cast<fd_device *>(context)->fd);
}

int counted_read(void *context, std::uint64_t offset, unsigned char *data, std::size_t length)
{
	auto *layer = static_cast<counting_device *>(context);
	layer->counts.reads++;
	layer->counts.read_bytes += length;
	return device_read(layer->below, offset, data, length);
}

int counted_write(void *context, std::uint64_t offset, const unsigned char *data,
		  std::size_t length)
{
	auto *layer = static_cast<counting_device *>(context);
	device_counts &counts = layer->counts;
	// The first write has no predecessor and is not scattered. After 4096 bytes written at 0, a
	// write at 4096 follows on, while one at 1048576 counts.
	if (counts.writes > 0 && offset != counts.write_end)
		counts.scattered_writes++;
	counts.writes++;
	counts.written_bytes += length;
	// Moved on before the write is tried, so a failed write still sets where the next is expected.
	counts.write_end = offset + length;
	return device_write(layer->below, offset, data, length);
}

int counted_sync(void *context)
{
	auto *layer = static_cast<counting_device *>(context);
	layer->counts.syncs++;
	return device_sync(layer->below);
}

} // namespace

block_device fd_block_device(fd_device &device)
{
	return {&device, fd_read, fd_write, fd_sync};
}

block_device counting_block_device(counting_device &layer)
{
	return {&layer, counted_read, counted_write, counted_sync};
}
