#include "fill_verify_check/capacity.h"

#include <algorithm>

std::uint64_t estimate_capacity(const scan_summary &summary)
{
	if (!summary.ranges_complete)
		return 0;

	std::uint64_t capacity = 0;
	std::uint64_t end = 0;
	for (const class_range &range : summary.ranges) {
		if (range.kind == block_class::misplaced) {
			// A wrap only ever returns later writes.
			if (range.source <= range.offset)
				return 0;
			std::uint64_t distance = range.source - range.offset;
			capacity = capacity == 0 ? distance : std::min(capacity, distance);
		}
		if (range.kind == block_class::ok || range.kind == block_class::misplaced)
			end = std::max(end, range.source + range.length);
	}
	if (capacity == 0)
		return 0;

	for (const class_range &range : summary.ranges) {
		if (range.kind != block_class::ok && range.kind != block_class::misplaced)
			continue;
		if ((range.source - range.offset) % capacity != 0 || range.source < end - capacity)
			return 0;
	}
	return capacity;
}
