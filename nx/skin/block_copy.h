// Copies of large byte ranges (snapshots of compute-written ranges), split
// over the helper pool in 32 KiB chunks once they reach 128 KiB.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx::nvn::replay {

class Parallel80Pool;

inline constexpr size_t kBlockCopyChunkBytes = 32768;
inline constexpr size_t kBlockCopyParallelBytes = 131072;

struct BlockCopyJob {
    void* destination;
    const void* source;
    size_t n;
};

// One thread's copy of n bytes between ranges that do not overlap.
void copy_bytes(void* destination, const void* source, size_t n);
// One thread's zeroing of n bytes.
void zero_bytes(void* destination, size_t n);

// The pool's chunk function: bytes [i * 32 KiB, min(n, (i + 1) * 32 KiB)).
void copy_block_chunk(void* job, uint32_t index);

// Copies n bytes between ranges that do not overlap; returns when all are
// copied. The caller holds nx::nvn::vulkan_mutex when the copy may reach the
// pool, as every poster does.
void copy_blocks_parallel(void* destination, const void* source, size_t n);
// The same over a given pool.
void copy_blocks_parallel(Parallel80Pool& pool, void* destination, const void* source, size_t n);

} // namespace nx::nvn::replay
