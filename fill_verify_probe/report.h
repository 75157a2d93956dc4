// The probe's report on standard output: as text, or as one JSON document.
#pragma once

#include <cstdint>
#include <string>

#include "fill_verify_probe/block_device.h"
#include "fill_verify_probe/probe.h"

struct probe_report {
	const char *path;
	std::uint64_t block_bytes;
	const probe_result *result;
	// Every request made of the drive: the probe's blocks, the cache
	// pushes, the write-backs and their checks.
	const device_counts *counts;
	double seconds;
};

// Whether the drive passed: genuine, every block written back.
bool probe_passed(const probe_report &report);

// `bytes` in binary units with one decimal ("64.0 GiB"), or "N bytes" below
// 1 KiB.
std::string human_bytes(std::uint64_t bytes);

// The command that writes a partition table (MBR: a GPT would keep its
// backup at the end the drive does not have) with one partition from the
// first MiB up to the usable bytes, for `path`; empty when less than that
// is usable.
std::string partition_command(const char *path, std::uint64_t usable, std::uint64_t block);

// Prints the report as text, ending with "RESULT:PASS" or "RESULT:FAIL".
void print_probe_text(const probe_report &report);

// Prints the report as one JSON document (in the program only: it needs the
// JSON library's header). For a probe that did not finish (result.failure
// set), "result" is "ERROR", the answer's keys are null, and "journal" names
// the journal left when `journal` is not null.
void print_probe_json(const probe_report &report, const char *journal);
