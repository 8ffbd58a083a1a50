#include "nx/skin/draw_ranges.h"

namespace nx::nvn::replay {

bool prepare_draw_vertex_ranges(VkCommandBuffer, const ShaderRecord*, bool, const void*, void*) {
    return true;
}

bool bind_written_range(VkCommandBuffer, const void*, uint64_t, uint64_t, uint64_t,
                        WrittenRangeBinding&) {
    return false;
}

} // namespace nx::nvn::replay
