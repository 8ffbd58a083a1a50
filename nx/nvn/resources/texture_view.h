// A guest texture view read through the guest driver's own getters: the view's
// layout is the driver's, so the host never decodes its bytes itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx {
struct CPU;
}

namespace nx::nvn {

struct TextureViewRecord {
    uint32_t base_level;
    uint32_t level_count;
    uint32_t first_layer;
    uint32_t layer_count;
    uint32_t swizzle; // four components, one per byte, each at most 5
    uint32_t format;  // the NVN format code
};
static_assert(sizeof(TextureViewRecord) == 24);
static_assert(offsetof(TextureViewRecord, swizzle) == 16);
static_assert(offsetof(TextureViewRecord, format) == 20);

// All zero for a null view; each field keeps 0 when its getter is missing or
// says the view does not set the property.
TextureViewRecord read_texture_view(CPU& cpu, uint64_t view);

} // namespace nx::nvn
