// The text for an errno value, for messages of the form "%d %s".
#pragma once

#include <cstddef>

inline constexpr std::size_t ERROR_TEXT_BYTES = 128;

// Fills `text` (ERROR_TEXT_BYTES long) with the message for `errnum` and
// returns it. The text is empty when the C library has none.
const char *fill_error_text(char *text, int errnum);

// Prints "PROGRAM: WHAT 'PATH': ERRNO TEXT" on standard error, `program` the
// name of the program speaking, `error` an errno value.
void print_error(const char *program, const char *what, const char *path, int error);
