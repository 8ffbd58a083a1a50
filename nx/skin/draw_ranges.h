// What a draw asks of CPU skinning about its vertex and index ranges: the
// compute-written copies to read instead of guest memory, and 8-bit indices
// widened. Skinning writes no geometry yet: every range is the guest's own.
#pragma once

#include <vulkan/vulkan_core.h>

#include <cstdint>

namespace nx::nvn {
struct ShaderRecord;
}

namespace nx::nvn::replay {

// Resolves the draw's vertex stream ranges against compute output and, with
// `widen_8bit`, widens its 8-bit indices to 16 bits; answers success. The
// command and state are the draw path's.
bool prepare_draw_vertex_ranges(VkCommandBuffer command_buffer, const ShaderRecord* vertex_shader,
                                bool widen_8bit, const void* draw_command, void* draw_state);

struct WrittenRangeBinding {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
    uint64_t range = 0;
};
// True when the device copy of a compute-written range was bound.
bool bind_written_range(VkCommandBuffer command_buffer, const void* host, uint64_t length,
                        uint64_t padded, uint64_t alignment, WrittenRangeBinding& binding);

} // namespace nx::nvn::replay
