// The JSON report, built with nlohmann::json (header only): kept apart from
// the rest of the probe so that only the program needs the header.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "fill_verify/version.h"
#include "fill_verify_probe/report.h"

void print_probe_json(const probe_report &report)
{
	const probe_result &result = *report.result;
	nlohmann::ordered_json document;
	document["version"] = FILL_VERIFY_VERSION;
	document["path"] = report.path;
	document["block_bytes"] = report.block_bytes;
	document["claimed_bytes"] = result.claimed_bytes;
	document["usable_bytes"] = result.usable_bytes;
	document["wrap_bytes"] = nullptr;
	if (result.wrap_bytes != 0)
		document["wrap_bytes"] = result.wrap_bytes;
	document["kind"] = kind_name(result.kind);
	document["blocks_written"] = result.blocks_written;
	document["blocks_read"] = result.blocks_read;
	document["cache_flush_bytes"] = result.cache_flush_bytes;
	document["rounds"] = result.rounds;
	document["seconds"] = report.seconds;
	document["restored"] = result.restored;
	document["partition_command"] = nullptr;
	std::string command =
	    partition_command(report.path, result.usable_bytes, report.block_bytes);
	if (result.kind != drive_kind::genuine && !command.empty())
		document["partition_command"] = command;
	document["result"] = probe_passed(report) ? "PASS" : "FAIL";
	// A path that is not UTF-8 shows its stray bytes as U+FFFD.
	std::string text =
	    document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
	std::printf("%s\n", text.c_str());
}
