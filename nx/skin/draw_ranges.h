// What a draw asks of CPU skinning about its vertex and index ranges: each
// used vertex stream bound from the compute-written copy when one covers it,
// else uploaded from guest memory, and 8-bit indices widened to 16 bits.
// Skinning writes no geometry yet, so every range is the guest's own. The
// draw path resolves the guest addresses (clamped to their memory pools) and
// hands the host ranges in.
#pragma once

#include "nx/skin/replay_ranges.h"

#include <vulkan/vulkan_core.h>

#include <cstdint>

namespace nx::nvn {
struct ShaderRecord;
}

namespace nx::nvn::replay {

inline constexpr uint32_t kDrawStreams = 15;

// The host bytes of the draw's streams and indices as the draw path found
// them; a null host pointer is an unbound or unmapped range.
struct DrawVertexSources {
    const void* stream_host[kDrawStreams] = {};
    uint64_t stream_size[kDrawStreams] = {};
    uint32_t used_streams = 0; // bit s: an attribute the shader reads is on stream s
    const uint8_t* index_host = nullptr;
    uint64_t index_count = 0; // 8-bit indices: also their byte count
};

struct DrawVertexBindings {
    RangeBinding streams[kDrawStreams];
    RangeBinding index;
    uint32_t used_streams = 0;
    uint32_t index_type = VK_INDEX_TYPE_UINT16;
};

// Binds each used stream and, with `widen_8bit`, the 8-bit indices widened
// to 16 bits; false only when the widened draw has no index data.
bool prepare_draw_vertex_ranges(VkCommandBuffer command_buffer, const ShaderRecord* vertex_shader,
                                bool widen_8bit, const DrawVertexSources& sources,
                                DrawVertexBindings& out);

struct WrittenRangeBinding {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
    uint64_t range = 0;
};
// True when the device copy of a compute-written range was bound.
bool bind_written_range(VkCommandBuffer command_buffer, const void* host, uint64_t length,
                        uint64_t padded, uint64_t alignment, WrittenRangeBinding& binding);

} // namespace nx::nvn::replay
