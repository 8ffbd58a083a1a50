// What a draw asks of CPU skinning about its vertex and index ranges: each
// used vertex stream bound from the compute-written copy when one covers it,
// else uploaded from guest memory, and 8-bit indices widened to 16 bits.
// The draw path resolves the guest addresses (clamped to their memory pools) and
// hands the host ranges in.
#pragma once

#include "nx/skin/replay_ranges.h"

#include <vulkan/vulkan_core.h>

#include <cstdint>

namespace nx::nvn {
struct ShaderRecord;
}

namespace nx::nvn::replay {

// Binds each used stream and, with `widen_8bit`, the 8-bit indices widened
// to 16 bits; false only when the widened draw has no index data.
bool prepare_draw_vertex_ranges(VkCommandBuffer command_buffer, const ShaderRecord* vertex_shader,
                                bool widen_8bit, const DrawVertexSources& sources,
                                DrawVertexBindings& out);

} // namespace nx::nvn::replay
