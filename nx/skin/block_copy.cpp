#include "nx/skin/block_copy.h"

#include "nx/skin/parallel80_pool.h"

#include <cstring>

namespace nx::nvn::replay {

void copy_block_chunk(void* job, uint32_t index) {
    const BlockCopyJob& copy = *static_cast<const BlockCopyJob*>(job);
    const size_t begin = static_cast<size_t>(index) * kBlockCopyChunkBytes;
    if (begin >= copy.n) return;
    const size_t bytes =
        copy.n - begin < kBlockCopyChunkBytes ? copy.n - begin : kBlockCopyChunkBytes;
    std::memcpy(static_cast<char*>(copy.destination) + begin,
                static_cast<const char*>(copy.source) + begin, bytes);
}

void copy_blocks_parallel(Parallel80Pool& pool, void* destination, const void* source, size_t n) {
    if (n < kBlockCopyParallelBytes || pool.helper_count() == 0) {
        std::memcpy(destination, source, n);
        return;
    }
    BlockCopyJob job{destination, source, n};
    const size_t chunks = (n + kBlockCopyChunkBytes - 1) / kBlockCopyChunkBytes;
    pool.run_chunks(&copy_block_chunk, &job, static_cast<uint32_t>(chunks));
}

void copy_blocks_parallel(void* destination, const void* source, size_t n) {
    if (n < kBlockCopyParallelBytes) {
        std::memcpy(destination, source, n);
        return;
    }
    copy_blocks_parallel(parallel80_pool(), destination, source, n);
}

} // namespace nx::nvn::replay
