// Where a 64-bit word stands in the test pattern's stream. The stream is
// w[0] = SEED_START, w[k+1] = w[k] * LCG_MULTIPLIER + LCG_INCREMENT (mod 2^64),
// and a test file holds w[1], w[2], ... from offset 0: the word at file offset
// 8m is w[m + 1]. The generator's period is the full 2^64, so every 64-bit
// value is w[n] for exactly one n below 2^64.
#pragma once

#include <cstdint>

// Returns w[index], by jumping ahead in about 64 steps.
std::uint64_t stream_word(std::uint64_t index);

// Returns the n for which w[n] == word.
//
// The generator taken modulo 2^j has period 2^j, so w[n] mod 2^j depends only
// on n mod 2^j, and w[n] and w[n + 2^j] agree in their low j bits and differ
// in bit j. The index is found one bit at a time from the lowest: with n mod
// 2^j known, bit j of n is set exactly when bit j of w[n mod 2^j] differs from
// the word's. 64 rounds of two multiplies.
std::uint64_t stream_index(std::uint64_t word);
