// Host bytes of a test as the storage of a memory pool of their own, so that
// a texture over them is read as the game's are: the uploader and the
// texture watch read only storage that lies inside its pool.
#pragma once

#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/texture.h"

#include <cstdint>

namespace nx::test {

// The GPU address of `bytes` bytes at `host`, in a pool entered into the
// pool map. The pool is never taken out (the map keeps a pointer to it) and
// its GPU range is never reused, so a test may let the bytes go at any time.
// It sits 4 GiB past the pools made before it: an address a test takes for
// unmapped, past its own pool, stays so.
inline uint64_t host_storage_pool(const void* host, uint64_t bytes) {
    auto* pool = new nvn::MemoryPool;
    pool->memory = reinterpret_cast<uintptr_t>(host);
    pool->size = bytes;
    nvn::allocate_gpu_range(uint64_t{1} << 32);
    pool->gpu_address = nvn::allocate_gpu_range(bytes);
    nvn::register_pool_gpu_range(pool);
    return pool->gpu_address;
}

// The texture's host address and storage size become its pool's.
inline void place_in_host_pool(nvn::Texture& texture) {
    texture.gpu_address = host_storage_pool(reinterpret_cast<const void*>(texture.host_address),
                                            texture.storage_size);
}

} // namespace nx::test
