// The JSON report, built with nlohmann::json (header only): kept apart from
// the rest of the probe so that only the program needs the header.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "fill_verify/version.h"
#include "fill_verify_probe/report.h"

// Keys whose value may be missing are first set to null and then overwritten, so the document has
// the same keys for every outcome. ordered_json keeps them in the order of their first assignment,
// which is why the nulls are set in place.
void print_probe_json(const probe_report &report, const char *journal)
{
	const probe_result &result = *report.result;
	bool finished = result.failure == probe_failure::none;
	nlohmann::ordered_json document;
	document["version"] = FILL_VERIFY_VERSION;
	document["path"] = report.path;
	document["block_bytes"] = report.block_bytes;
	document["claimed_bytes"] = result.claimed_bytes;
	document["usable_bytes"] = nullptr;
	document["wrap_bytes"] = nullptr;
	document["kind"] = nullptr;
	if (finished) {
		document["usable_bytes"] = result.usable_bytes;
		// A wrap of 0 means none was seen and stays null, as it does for an unfinished probe;
		// "result" tells the two apart.
		if (result.wrap_bytes != 0)
			document["wrap_bytes"] = result.wrap_bytes;
		document["kind"] = kind_name(result.kind);
	}
	document["bytes_written"] = report.counts->written_bytes;
	document["bytes_read"] = report.counts->read_bytes;
	document["write_requests"] = report.counts->writes;
	document["read_requests"] = report.counts->reads;
	document["cache_flush_bytes"] = result.cache_flush_bytes;
	document["cache_bound_bytes"] = result.cache_bound_bytes;
	document["device_errors"] = result.device_errors;
	document["rounds"] = result.rounds;
	document["pushes"] = result.pushes;
	document["seconds"] = report.seconds;
	document["restored"] = result.restored;
	document["journal"] = nullptr;
	// A null pointer must not reach the assignment, which would build a string from it.
	if (journal != nullptr)
		document["journal"] = journal;
	document["partition_command"] = nullptr;
	// Built for every outcome and dropped below unless wanted, so block_bytes must be nonzero even
	// for an unfinished probe.
	std::string command =
	    partition_command(report.path, result.usable_bytes, report.block_bytes);
	if (finished && result.kind != drive_kind::genuine && !command.empty())
		document["partition_command"] = command;
	// Unfinished is tested first because probe_passed is false for it too and would report "FAIL".
	document["result"] = !finished ? "ERROR" : probe_passed(report) ? "PASS" : "FAIL";
	// A path that is not UTF-8 shows its stray bytes as U+FFFD.
	std::string text =
	    document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
	std::printf("%s\n", text.c_str());
}
