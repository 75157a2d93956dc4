// The JSON report, built with nlohmann::json (header only): kept apart from
// the rest of the checker so that only the program needs the header.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "fill_verify/version.h"
#include "fill_verify_check/report.h"

void print_json_report(const check_report &report)
{
	const scan_summary &summary = *report.summary;
	// Keys in the order they are set, as in the text report.
	nlohmann::ordered_json document;
	document["version"] = FILL_VERIFY_VERSION;
	document["path"] = report.path;
	// The path's exact bytes in hexadecimal: a path that is not UTF-8 shows
	// its stray bytes as U+FFFD above, and is recovered from here.
	std::string path_bytes;
	for (const char *at = report.path; *at != '\0'; at++) {
		char hex[3];
		std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(*at));
		path_bytes += hex;
	}
	document["path_bytes"] = path_bytes;
	document["direct_io"] = report.direct;
	document["resident_bytes"] = report.resident_bytes;
	document["bytes_checked"] = summary.bytes_checked;
	document["bytes_missing"] = report.bytes_asked - summary.bytes_checked;

	nlohmann::ordered_json classes = nlohmann::ordered_json::object();
	nlohmann::ordered_json range_counts = nlohmann::ordered_json::object();
	for (int kind = 0; kind < CLASS_COUNT; kind++) {
		const char *name = class_name(static_cast<block_class>(kind));
		classes[name] = summary.class_bytes[kind];
		range_counts[name] = summary.range_count[kind];
	}
	document["classes"] = classes;

	std::vector<class_range> listed;
	listed_ranges(summary, listed);
	nlohmann::ordered_json ranges = nlohmann::ordered_json::array();
	for (const class_range &range : listed) {
		nlohmann::ordered_json item;
		item["class"] = class_name(range.kind);
		item["offset"] = range.offset;
		item["length"] = range.length;
		if (range.kind == block_class::misplaced)
			item["source"] = range.source;
		ranges.push_back(item);
	}
	document["ranges"] = ranges;
	document["ranges_listed_per_class"] = LISTED_RANGES;
	document["range_counts"] = range_counts;
	document["capacity"] = nullptr;
	document["kind"] = nullptr;
	if (report.estimate.kind != fake_kind::none) {
		document["capacity"] = report.estimate.capacity;
		document["kind"] = fake_kind_name(report.estimate.kind);
	}
	document["result"] = report_passed(report) ? "PASS" : "FAIL";

	// A path that is not UTF-8 shows its stray bytes as U+FFFD.
	std::string text =
	    document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
	std::printf("%s\n", text.c_str());
}
