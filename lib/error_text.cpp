#include "lib/error_text.h"

#include <cstdio>
#include <cstring>

namespace
{

// strerror_r comes in two flavours: the POSIX one returns an int and writes
// into the buffer, the GNU one (the default with _GNU_SOURCE, which g++ sets)
// returns a pointer that may point elsewhere. Overloads accept either.
[[maybe_unused]] const char *text_of(int result, const char *text)
{
	return result == 0 ? text : "";
}

[[maybe_unused]] const char *text_of(const char *result, const char *)
{
	return result != nullptr ? result : "";
}

} // namespace

const char *fill_error_text(char *text, int errnum)
{
	text[0] = '\0';
	const char *result = text_of(strerror_r(errnum, text, ERROR_TEXT_BYTES), text);
	if (result != text) {
		std::strncpy(text, result, ERROR_TEXT_BYTES - 1);
		text[ERROR_TEXT_BYTES - 1] = '\0';
	}
	return text;
}

void print_error(const char *program, const char *what, const char *path, int error)
{
	char text[ERROR_TEXT_BYTES];
	std::fprintf(stderr, "%s: %s '%s': %d %s\n", program, what, path, error,
		     fill_error_text(text, error));
}
