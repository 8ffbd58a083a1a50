// The descriptor sets of a draw's material writes: handed to the
// descriptor-buffer writer for descriptor-buffer layouts; otherwise an
// identical set made earlier in the same submission is reused, the rest are
// allocated, written in one update and bound with the dynamic offsets. Also
// the per-submission reset of the materials caches and the per-present
// statistics.
#pragma once

#include "nx/nvn/draw/material_linker.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace nx::nvn {

inline constexpr uint32_t kSetCacheSlots = 8192;
inline constexpr uint32_t kSetCacheInsertLimit = 4096;

// False when NX_SET_CACHE starts with "0" or NX_DRAW_SLOW has "e"; read once.
bool descriptor_set_cache_enabled();

// Binds the draw's sets; false when a set that has writes could not be
// allocated, so the caller skips the draw (the Vulkan draw would read an
// unbound set).
bool write_and_bind_material_sets(VkCommandBuffer command_buffer, VkPipelineBindPoint bind_point,
                                  const DescriptorLayoutRecord* layout);

// The caller's line for a draw it skips because of that, once per process.
void note_material_draw_skipped(uint32_t set);

// At the start of every submission's replay.
void begin_submit_materials();
// The per-present lines, of what was counted since the last print.
void print_descriptor_set_stats();

// Written by the replay (one writer at a time, under the Vulkan mutex) and
// only read by presentation, which prints differences.
struct DescriptorSetCounters {
    std::atomic<uint64_t> empty_sets{0};
    std::atomic<uint64_t> reused{0};
    std::atomic<uint64_t> made{0};
    std::atomic<uint64_t> skipped_draws{0};
};
DescriptorSetCounters& descriptor_set_counters();

// The descriptor-buffer writer's side; it installs these. Null members do
// nothing.
struct DescriptorBufferWriters {
    void (*write_sets_compact)(VkCommandBuffer command_buffer, VkPipelineBindPoint bind_point,
                               const DescriptorLayoutRecord* layout,
                               const std::vector<CompactDescriptorValue>& values) = nullptr;
    void (*write_sets)(VkCommandBuffer command_buffer, VkPipelineBindPoint bind_point,
                       const DescriptorLayoutRecord* layout,
                       const std::vector<VkWriteDescriptorSet>& writes,
                       const std::vector<uint8_t>& set_indices) = nullptr;
    void (*print_reuse_stats)() = nullptr;
};
void set_descriptor_buffer_writers(const DescriptorBufferWriters& writers);

} // namespace nx::nvn
