// The host objects of memory pools, textures and texture or sampler pools,
// as far as the command layer reads them, and their typed lookups.
#pragma once

#include "nx/nvn/entry/graphics_object.h"
#include "nx/nvn/resources/memory_pool.h"

#include <atomic>
#include <cstdint>

namespace nx::nvn {

class Texture : public Object {
public:
    uint32_t target = 0; // NVN texture target; 3 is a one-dimensional array
    uint32_t format = 0; // NVN format
    uint32_t samples = 0;
    // Where its storage lies in its pool, and whether the CPU wrote there
    // since the GPU image was last filled.
    uint64_t memory_offset = 0;
    uint64_t storage_size = 0;
    bool has_image = false;
    std::atomic<bool> written_by_cpu{false};
};

// Texture pools and sampler pools alike.
class DescriptorPool : public Object {
public:
    uint64_t memory_pool = 0; // guest address
    uint64_t offset = 0;
    uint32_t count = 0;
};

MemoryPool* find_memory_pool(uint64_t guest_address);
Texture* find_texture(uint64_t guest_address);
DescriptorPool* find_descriptor_pool(uint64_t guest_address);

} // namespace nx::nvn
