// The host objects of memory pools, textures and texture or sampler pools,
// as far as the command layer reads them, and their typed lookups.
#pragma once

#include "nx/nvn/entry/graphics_object.h"
#include "nx/nvn/resources/texture.h"

#include <cstdint>
#include <vector>

namespace nx::nvn {

class MemoryPool : public Object {
public:
    uint64_t gpu_address = 0;
    uint64_t size = 0;   // bytes
    uint64_t memory = 0; // guest address of the storage (host address alike: identity-mapped)
};

// Texture pools and sampler pools alike.
class DescriptorPool : public Object {
public:
    uint64_t memory_pool = 0; // guest address
    uint64_t offset = 0;
    uint32_t count = 0;
    // Texture key registered in each slot (texture pools), 0 for none.
    std::vector<uint64_t> registered_textures;
};

MemoryPool* find_memory_pool(uint64_t guest_address);
Texture* find_texture(uint64_t guest_address);
DescriptorPool* find_descriptor_pool(uint64_t guest_address);

} // namespace nx::nvn
