// The exit statuses of the checker and the probe, as cmp has them.
#pragma once

// The storage passed (a good test file, a genuine drive).
inline constexpr int EXIT_PASSED = 0;
// The storage failed (damaged data, a fake or failing drive).
inline constexpr int EXIT_FAILED = 1;
// It could not be checked: a usage error, a path that cannot be opened or
// read as storage, a report that could not be written.
inline constexpr int EXIT_TROUBLE = 2;
