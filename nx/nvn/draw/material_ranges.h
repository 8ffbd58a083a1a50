// The guest ranges the native materials read: a stage's bound uniform and
// storage ranges as host bytes, each cut to the memory pool that holds it,
// and what the materials ask of CPU skinning about them.
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>

namespace nx::nvn {

struct ShaderRecord;

struct HostBytes {
    const uint8_t* host = nullptr; // null: empty or unmapped
    uint64_t size = 0;
};

// The bytes of [gpu_address, gpu_address + size) that its pool holds: a size
// running past the pool's end is cut there, the rest is absent.
HostBytes clamped_host_range(uint64_t gpu_address, uint64_t size);
// The stage's uniform-binding entry (slot at most 17) and storage entry (slot
// at most 15, at most 16 MiB), empty otherwise.
HostBytes stage_uniform_range(int32_t stage_index, uint32_t slot);
HostBytes stage_storage_range(int32_t stage_index, uint32_t slot);
inline constexpr uint64_t kStorageSourceLimit = 16ull << 20;

// A buffer binding made from host bytes.
struct RangeBindingResult {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
    uint64_t range = 0;
};

// What the materials need of CPU skinning. Skinning installs its own; the
// stand-ins know of no compute-written range (tests mark some), prepare
// ranges by doing nothing and bind no written copy.
struct MaterialSkinHooks {
    bool (*range_has_compute_writes)(const void* host, uint64_t length) = nullptr;
    RangeBindingResult (*resolve_range_for_graphics)(VkCommandBuffer command_buffer,
                                                     const void* host, uint64_t length,
                                                     uint64_t padded) = nullptr;
    bool (*compute_separate_enabled)() = nullptr;
    bool (*prepare_draw_vertex_ranges)(VkCommandBuffer command_buffer,
                                       const ShaderRecord* vertex_shader, bool widen_8bit,
                                       const void* draw_command, void* draw_state) = nullptr;
    bool (*bind_written_range)(VkCommandBuffer command_buffer, const void* host, uint64_t length,
                               uint64_t padded, uint64_t alignment,
                               RangeBindingResult& binding) = nullptr;
};
// Null members keep the stand-ins.
void set_material_skin_hooks(const MaterialSkinHooks& hooks);
const MaterialSkinHooks& material_skin_hooks();

// The stand-ins' compute-written ranges, for tests.
void mark_material_compute_written(const void* host, uint64_t length);
void clear_material_compute_written();

} // namespace nx::nvn
