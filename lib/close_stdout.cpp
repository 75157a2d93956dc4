#include "lib/close_stdout.h"

#include <cerrno>
#include <cstdio>
#include <stdio_ext.h>

#include "lib/error_text.h"

int close_stdout(const char *program)
{
	// The errno of the write that set the stream's error flag, if one did.
	int error = errno;
	bool failed_before = std::ferror(stdout) != 0;
	bool pending = __fpending(stdout) != 0;
	errno = 0;
	bool close_failed = std::fclose(stdout) != 0;
	if (close_failed)
		error = errno;
	// Closing a descriptor that was closed already, with nothing to write,
	// loses nothing.
	if (!failed_before && (!close_failed || (!pending && error == EBADF)))
		return 0;
	if (error == 0) {
		std::fprintf(stderr, "%s: write error on standard output\n", program);
		return -1;
	}
	char text[ERROR_TEXT_BYTES];
	std::fprintf(stderr, "%s: write error on standard output: %s\n", program,
		     fill_error_text(text, error));
	return -1;
}
