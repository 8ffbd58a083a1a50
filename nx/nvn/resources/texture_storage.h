// Texture-builder fields as the guest driver answers them, and the storage a
// texture described by a guest texture builder needs in its memory pool.
#pragma once

#include <cstdint>

namespace nx {
struct CPU;
}

namespace nx::nvn {

// Texture-builder getter `kind` (0..17, as native_texture_builder_scalar) of
// the guest builder: the native getter while
// VORELIN_VULKAN_NATIVE_TEXTURE_BUILDER is non-zero (verifying when 2), else,
// or when it declines, the guest driver's getter. 0 for another kind.
uint64_t call_texture_builder_getter(CPU& cpu, uint32_t kind, uint64_t builder);

struct TextureStorage {
    uint64_t size;
    uint64_t alignment;
};
// Size and alignment of the texture the builder describes: pitch layout when
// it has a stride, else block-linear in 512-byte GOBs (64 bytes × 8 rows).
TextureStorage texture_builder_storage(CPU& cpu, uint64_t builder);
uint64_t texture_builder_storage_size(CPU& cpu, uint64_t builder);

} // namespace nx::nvn
