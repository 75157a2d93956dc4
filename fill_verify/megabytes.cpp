#include "fill_verify/megabytes.h"

#include <climits>
#include <cstdlib>

int read_megabytes(const char *text, int &megabytes)
{
	// strtoll in base 10 takes the same characters as atoi and saturates
	// instead of wrapping, so the range can be checked.
	long long value = std::strtoll(text, nullptr, 10);
	if (value > INT_MAX)
		return -1;
	megabytes = value < INT_MIN ? INT_MIN : static_cast<int>(value);
	return 0;
}
