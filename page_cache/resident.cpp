/*
 * Measures how much of a file is in memory by mapping it window by window and asking mincore about
 * each page. resident_after_eviction counts first and, if anything is left, writes back, evicts
 * and counts again. There a failed count gives 0, the same as nothing resident.
 */
#include "page_cache/resident.h"

#include <algorithm>
#include <cerrno>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

#include "page_cache/drop_cache.h"

namespace
{

// What one mapping covers: small enough for a 32-bit address space.
constexpr std::uint64_t WINDOW_BYTES = 256ULL << 20;

} // namespace

int count_resident_bytes(int fd, std::uint64_t length, std::uint64_t &resident)
{
	resident = 0;
	long page_size = sysconf(_SC_PAGESIZE);
	if (page_size <= 0)
		return -1;
	auto page = static_cast<std::uint64_t>(page_size);
	// One byte per page of a full window, reused for each window: 65,536 entries with 4 KiB pages.
	std::vector<unsigned char> pages(static_cast<std::size_t>(WINDOW_BYTES / page));
	for (std::uint64_t offset = 0; offset < length; offset += WINDOW_BYTES) {
		auto size = static_cast<std::size_t>(std::min(WINDOW_BYTES, length - offset));
		void *map =
		    mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
		if (map == MAP_FAILED)
			return -1;
		int result = mincore(map, size, pages.data());
		// Saved because munmap may change errno before the failure is returned.
		int mincore_errno = errno;
		munmap(map, size);
		if (result != 0) {
			errno = mincore_errno;
			return -1;
		}
		auto count = static_cast<std::size_t>((size + page - 1) / page);
		for (std::size_t i = 0; i < count; i++) {
			// Only the lowest bit of a mincore byte says whether the page is resident.
			if ((pages[i] & 1) == 0)
				continue;
			std::uint64_t start = offset + i * page;
			// The last page counts only up to `length`: with 4 KiB pages and a length of 5000,
			// page 1 adds 904 bytes.
			resident += std::min(page, length - start);
		}
	}
	return 0;
}

std::uint64_t resident_after_eviction(int fd, std::uint64_t length)
{
	// On a file system in RAM the pages are the storage itself.
	struct statfs file_system;
	if (fstatfs(fd, &file_system) == 0 &&
	    (static_cast<unsigned long>(file_system.f_type) == TMPFS_MAGIC ||
	     static_cast<unsigned long>(file_system.f_type) == RAMFS_MAGIC))
		return 0;
	std::uint64_t resident = 0;
	if (count_resident_bytes(fd, length, resident) != 0 || resident == 0)
		return 0;
	// Dirty pages are not evicted: written back first, they are.
	fdatasync(fd);
	drop_file_cache(fd);
	if (count_resident_bytes(fd, length, resident) != 0)
		return 0;
	return resident;
}
