// The 64-bit FNV-1a hash: cheap, and enough to tell blocks and records
// apart (not against an adversary).
#pragma once

#include <cstddef>
#include <cstdint>

// Where a hash starts (the FNV-1a offset basis).
inline constexpr std::uint64_t FNV_START = 14695981039346656037ULL;

// `hash` (FNV_START, or the hash of what came before) moved on by the
// `length` bytes at `data`.
std::uint64_t fnv(std::uint64_t hash, const unsigned char *data, std::size_t length);
