// The host objects of memory pools, textures and texture or sampler pools,
// as far as the command layer reads them, and their typed lookups.
#pragma once

#include "nx/nvn/entry/graphics_object.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/texture.h"

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace nx::nvn {

// The host side of a texture pool or a sampler pool (one class for both):
// what every slot holds. Nothing is written into the descriptor memory the
// game reserved; the memory pool, offset and count are kept for the getters
// and the publisher. Texture pools use the first three maps, sampler pools
// the fourth.
class DescriptorPool : public Object {
public:
    struct View {
        uint32_t base_level, level_count, min_layer, layer_count, swizzle, format;
    };
    uint64_t memory_pool = 0; // guest address
    uint64_t memory_offset = 0;
    int32_t descriptor_count = 0;
    // Texture key registered in each slot (a guest texture or a kept key).
    std::map<uint32_t, uint64_t> registered_textures;
    std::map<uint32_t, uint64_t> slot_copies; // registry key of the slot's texture copy
    std::map<uint32_t, View> views;
    std::map<uint32_t, std::array<uint8_t, 64>> samplers; // the values of each slot
};

// The texture's storage, its storage size from its host address, is what
// its pool holds at its GPU address, whole: inside one pool, or one mapping
// of a virtual pool. Readers of the storage check this first, since anything
// else would read bytes that are not the texture's, or no one's.
bool texture_storage_in_pool(const Texture& texture);

MemoryPool* find_memory_pool(uint64_t guest_address);
Texture* find_texture(uint64_t guest_address);
DescriptorPool* find_descriptor_pool(uint64_t guest_address);

} // namespace nx::nvn
