// Sizes shared by the run driver, the pattern generator and both phases.
#pragma once

#include <cstddef>

// One transfer, one pattern block and each of the two buffers: 4 MiB.
inline constexpr std::size_t CHUNK_BYTES = 4194304;

// Direct I/O needs buffers aligned to the device's logical block; 4096 covers
// every device in use today.
inline constexpr std::size_t BUFFER_ALIGNMENT = 4096;
