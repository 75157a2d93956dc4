/*
 * Turns a finished scan summary into a capacity only when its ranges prove one. estimate_capacity
 * sends a summary with misplaced data to wraparound and otherwise, for a whole target, tries
 * limbo. A proof that fails gives capacity 0 with kind none.
 */
#include "fill_verify_check/capacity.h"

#include <algorithm>
#include <numeric>

namespace
{

capacity_estimate wraparound(const scan_summary &summary)
{
	std::uint64_t capacity = 0;
	std::uint64_t end = 0;
	std::uint64_t misplaced = 0;
	for (const class_range &range : summary.ranges) {
		if (range.kind == block_class::misplaced) {
			// A wrap only ever returns later writes.
			if (range.source <= range.offset)
				return {0, fake_kind::none};
			// gcd(0, x) is x, so the first distance seeds the result: distances of 16, 8 and 8 MiB
			// give 8 MiB.
			capacity = std::gcd(capacity, range.source - range.offset);
			misplaced += range.length;
		}
		if (range.kind == block_class::ok || range.kind == block_class::misplaced)
			end = std::max(end, range.source + range.length);
	}
	// The last lap must have been read, and R can be no more than it.
	if (capacity == 0 || end > summary.bytes_checked || capacity > end)
		return {0, fake_kind::none};
	// Not a sliver: most of what the wrap predicts misplaced is.
	if (misplaced < (end - capacity) / 2)
		return {0, fake_kind::none};

	// Needs a second pass, as end and capacity are final only now. With end 20 MiB and capacity 8
	// MiB, an ok range at 4 MiB has distance 0 but starts before 12 MiB, which refutes the wrap.
	for (const class_range &range : summary.ranges) {
		if (range.kind != block_class::ok && range.kind != block_class::misplaced)
			continue;
		if ((range.source - range.offset) % capacity != 0 || range.source < end - capacity)
			return {0, fake_kind::none};
	}
	return {capacity, fake_kind::wraparound};
}

capacity_estimate limbo(const scan_summary &summary)
{
	const std::vector<class_range> &ranges = summary.ranges;
	if (ranges.size() < 2 || ranges[0].kind != block_class::ok || ranges[0].offset != 0)
		return {0, fake_kind::none};
	bool rest_lost =
	    std::all_of(ranges.begin() + 1, ranges.end(), [](const class_range &range) {
		    return range.kind == block_class::blank ||
			   range.kind == block_class::unreadable;
	    });
	return rest_lost ? capacity_estimate{ranges[0].length, fake_kind::limbo}
			 : capacity_estimate{0, fake_kind::none};
}

} // namespace

capacity_estimate estimate_capacity(const scan_summary &summary, bool whole_target)
{
	// A range that was not kept could be the one that refutes the estimate.
	if (!summary.ranges_complete)
		return {0, fake_kind::none};
	if (summary.class_bytes[static_cast<std::size_t>(block_class::misplaced)] != 0)
		return wraparound(summary);
	return whole_target ? limbo(summary) : capacity_estimate{0, fake_kind::none};
}

const char *fake_kind_name(fake_kind kind)
{
	switch (kind) {
	case fake_kind::wraparound:
		return "wraparound";
	case fake_kind::limbo:
		return "limbo";
	case fake_kind::none:
		break;
	}
	return nullptr;
}
