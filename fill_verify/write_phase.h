// Writing the test pattern into the file.
#pragma once

#include <cstdint>

// Writes the pattern stream from offset 0 in transfers of at most CHUNK_BYTES,
// one freshly generated block per write call: up to `write_target` bytes, or,
// with a write target of 0, until the file system refuses more.
// Sets `bytes_written` to the sum of the counts the write calls returned.
// Once the target is reached or the storage takes no more (ENOSPC, a limit
// on the file's size (EFBIG) or on its owner's space (EDQUOT), after a line
// that names it, or a write that stored nothing: "File system full"), syncs the file's data
// (fdatasync), so that the read-back sees what the storage made durable.
// Returns 0 when that sync succeeded (or a special file had nothing to sync),
// -1 after printing the error of a failed sync or of any other failed write.
int run_write_phase(int fd, unsigned char *pattern, std::uint64_t write_target,
		    std::uint64_t &bytes_written);
