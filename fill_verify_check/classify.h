// What a block of a test file holds, compared with the pattern stream.
#pragma once

#include <cstddef>
#include <cstdint>

// The unit of the check: every block of this size from offset 0 (the last one
// possibly shorter) gets one class.
inline constexpr std::size_t CHECK_BLOCK_BYTES = 4096;

// ok: the stream's bytes for this offset. misplaced: consecutive whole stream
// words that belong at another offset, the source. blank: all zero bytes or
// all 0xff (never written, erased, dropped). corrupt: anything else.
// unreadable: the storage failed the read.
enum class block_class { ok, misplaced, blank, corrupt, unreadable };
inline constexpr int CLASS_COUNT = 5;

struct block_verdict {
	block_class kind;
	// For misplaced: the file offset where the block's bytes belong.
	std::uint64_t source;
};

// Classifies the `length` bytes (1 to CHECK_BLOCK_BYTES) in `data`, read at
// file offset `offset` (a multiple of 8), where `expected` holds what the
// stream has there. Only a block that differs from `expected` pays for the
// index search.
block_verdict classify_block(const unsigned char *data, const unsigned char *expected,
			     std::size_t length, std::uint64_t offset);

// Whether the `length` bytes of `data` are blank: all 0x00 or all 0xff.
bool is_blank(const unsigned char *data, std::size_t length);

// The lower-case name of a class, as the reports print it.
const char *class_name(block_class kind);
