// fill_verify_probe: finds in minutes how much of a block device really
// keeps its data, by writing a few thousand blocks of the test stream where
// a counterfeit drive would lose them and reading where they landed. Every
// block is kept in an undo journal before it is overwritten and written back
// at the end. Exit status: 0 a genuine drive, 1 a fake or damaged one, 2 it
// could not probe.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "fill_verify/version.h"
#include "fill_verify_probe/command.h"
#include "lib/close_stdout.h"
#include "lib/exit_status.h"

namespace
{

// At exit: a report that could not be written is no probe's report.
void close_stdout_at_exit()
{
	if (close_stdout("fill_verify_probe") != 0)
		_exit(EXIT_TROUBLE);
}

void print_usage(FILE *to)
{
	std::fputs(
	    "usage: fill_verify_probe DEVICE [--json] [--journal FILE] [--cache-bound BYTES]\n"
	    "       fill_verify_probe --undo FILE\n"
	    "  DEVICE          the block device to probe (a whole drive or a partition)\n"
	    "  --json          the report as one JSON document\n"
	    "  --journal FILE  keep the undo journal in FILE, on another drive (default:\n"
	    "                  /var/lib/fill_verify/probe-NAME-SIZE.journal)\n"
	    "  --cache-bound BYTES\n"
	    "                  the largest drive cache to push the probed blocks out of,\n"
	    "                  in bytes, or with K, M or G (binary; default 1G)\n"
	    "  --undo FILE     write back the blocks kept in the journal FILE of a probe\n"
	    "                  that was stopped, and remove it\n"
	    "  --help          this text\n"
	    "  --version       the version\n"
	    "On a USB 2 stick (15 MiB/s written, 30 MiB/s read) a probe of a genuine\n"
	    "drive takes about 3 minutes and writes about 1 GiB, nearly all of it the push\n"
	    "at the cache bound (each GiB of bound: about 2.8 minutes); most fakes take\n"
	    "seconds and a few MiB; a fake whose cache hid its fault, about two pushes of\n"
	    "the cache (256 MiB: about 2 minutes).\n",
	    to);
}

// Reads BYTES: digits, then K, M or G (binary) or nothing, a multiple of
// 512 from 512 to 2^50. Returns 0, or -1 when it is not one.
int read_bytes(const char *text, std::uint64_t &bytes)
{
	bytes = 0;
	const char *at = text;
	for (; *at >= '0' && *at <= '9'; at++) {
		if (bytes > (1ULL << 50))
			return -1;
		bytes = bytes * 10 + static_cast<std::uint64_t>(*at - '0');
	}
	if (at == text)
		return -1;
	int shift = *at == 'K' ? 10 : *at == 'M' ? 20 : *at == 'G' ? 30 : 0;
	if (shift != 0)
		at++;
	if (*at != '\0' || bytes > (1ULL << 50) >> shift)
		return -1;
	bytes <<= shift;
	return bytes >= 512 && bytes % 512 == 0 ? 0 : -1;
}

int usage_error(const char *message, const char *argument)
{
	std::fprintf(stderr, "fill_verify_probe: %s%s\n", message, argument);
	print_usage(stderr);
	return EXIT_TROUBLE;
}

} // namespace

int main(int argc, char **argv)
{
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	std::atexit(close_stdout_at_exit);
	const char *device = nullptr;
	const char *journal = nullptr;
	const char *undo = nullptr;
	std::uint64_t cache_bound = 0;
	bool json = false;
	bool options_end = false;
	for (int i = 1; i < argc; i++) {
		const char *argument = argv[i];
		if (!options_end && std::strcmp(argument, "--") == 0) {
			options_end = true;
		} else if (!options_end && std::strcmp(argument, "--help") == 0) {
			print_usage(stdout);
			return EXIT_PASSED;
		} else if (!options_end && std::strcmp(argument, "--version") == 0) {
			std::printf("fill_verify_probe %s\n", FILL_VERIFY_VERSION);
			return EXIT_PASSED;
		} else if (!options_end && std::strcmp(argument, "--json") == 0) {
			json = true;
		} else if (!options_end && (std::strcmp(argument, "--journal") == 0 ||
					    std::strcmp(argument, "--undo") == 0)) {
			if (i + 1 == argc || argv[i + 1][0] == '\0')
				return usage_error("a file must follow ", argument);
			const char *&slot = argument[2] == 'j' ? journal : undo;
			if (slot != nullptr)
				return usage_error("given twice: ", argument);
			slot = argv[++i];
		} else if (!options_end && std::strcmp(argument, "--cache-bound") == 0) {
			if (i + 1 == argc)
				return usage_error("a number of bytes must follow ", argument);
			if (cache_bound != 0)
				return usage_error("given twice: ", argument);
			if (read_bytes(argv[++i], cache_bound) != 0)
				return usage_error(
				    "--cache-bound takes a multiple of 512 bytes up to "
				    "1 PiB, or K, M or G, not ",
				    argv[i]);
		} else if (!options_end && argument[0] == '-' && argument[1] != '\0') {
			return usage_error("unknown option ", argument);
		} else if (device == nullptr) {
			device = argument;
		} else {
			return usage_error("one device only, not also ", argument);
		}
	}
	if (undo != nullptr) {
		if (device != nullptr || journal != nullptr || json || cache_bound != 0)
			return usage_error("--undo takes the journal alone", "");
		return undo_command(undo);
	}
	if (device == nullptr || device[0] == '\0')
		return usage_error("no device given", "");
	return probe_command(device, journal, json, cache_bound);
}
