// What a draw asks of CPU skinning about its vertex and index ranges: each
// used vertex stream bound from the compute-written copy when one covers it
// (or from that copy's device-local mirror), else uploaded from guest memory,
// and 8-bit indices widened to 16 bits from the bytes that hold them. The draw
// path resolves the guest addresses (clamped to their memory pools) and hands
// the host ranges in.
#pragma once

#include "nx/skin/replay_ranges.h"
#include "nx/skin/shadow_ranges.h"

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <span>

namespace nx::nvn {
struct ShaderRecord;
}

namespace nx::nvn::replay {

// Runs the pending mirror batch, then binds each used stream and, with
// `widen_8bit`, the 8-bit indices widened to 16 bits; false only when the
// widened draw has no index data.
bool prepare_draw_vertex_ranges(VkCommandBuffer command_buffer, const ShaderRecord* vertex_shader,
                                bool widen_8bit, const DrawVertexSources& sources,
                                DrawVertexBindings& out);

// One stream of [p, p + n), need bytes readable: the native shortcut (one map
// search) or the full lookup, as VORELIN_NATIVE_VERTEX_RANGE says, the
// covering copy's binding joining its job unless the vertex shader's key
// leaves it running.
void resolve_vertex_stream(RangeBinding& out, VkCommandBuffer command_buffer, const void* p,
                           uint64_t n, uint64_t need, const char* vertex_key, bool residency);

// The contained case: the entry's copy at p, its job joined for the read
// unless `keep_job`, then the mirror redirect.
void bind_contained_vertex_range(RangeBinding& out, ShadowRangeMap::Entries::value_type& entry,
                                 const void* p, uint64_t n, uint64_t need, bool keep_job);

// Copies the host-ready entries that asked for a mirror into one arena of
// the frame's device-local space: one copy command per 16 regions, one
// barrier before the vertex input reads them. Not while a pass is open.
void run_device_mirror_batch(VkCommandBuffer command_buffer);

// 0 the full lookup, 1 the shortcut, 2 both, compared (a difference ends the
// process).
int native_vertex_range_mode();
// Test and benchmark seam: -1 restores the switch's mode.
void set_native_vertex_range_mode_for_testing(int mode);

// Never reset.
struct DeviceMirrorCounters {
    uint64_t batches = 0, regions = 0, bytes = 0, bindings = 0, host_controls = 0;
    uint64_t allocation_failures = 0;
};
struct NativeVertexRangeCounters {
    uint64_t requests = 0, unwritten = 0, contained = 0, compatibility = 0, compared = 0;
};
struct DrawIndexCounters {
    uint64_t widened_from_copies = 0; // 8-bit indices read from a compute-written copy
    uint64_t stale = 0;               // ... from guest bytes no single host copy holds
};
DeviceMirrorCounters& device_mirror_counters();
NativeVertexRangeCounters& native_vertex_range_counters();
DrawIndexCounters& draw_index_counters();

// The game's vertex shaders whose contained and full-path bindings join the
// entry's job for the read: the game's, unless a test put its own in their
// place (an empty span restores the game's).
std::span<const char* const> recognised_vertex_keys();
void set_recognised_vertex_keys_for_testing(std::span<const char* const> keys);

} // namespace nx::nvn::replay
