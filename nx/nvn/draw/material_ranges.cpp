#include "nx/nvn/draw/material_ranges.h"

#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/resources/memory_pool.h"

#include <vector>

namespace nx::nvn {

namespace {

struct WrittenRange {
    uintptr_t begin, end;
};

std::vector<WrittenRange>& written_ranges() {
    static std::vector<WrittenRange> ranges;
    return ranges;
}

bool least_has_compute_writes(const void* host, uint64_t length) {
    const auto begin = reinterpret_cast<uintptr_t>(host);
    for (const WrittenRange& r : written_ranges())
        if (begin < r.end && r.begin < begin + length) return true;
    return false;
}

RangeBindingResult least_resolve(VkCommandBuffer, const void*, uint64_t, uint64_t) {
    return {};
}

bool least_compute_separate() {
    return false;
}

bool least_prepare_vertex_ranges(VkCommandBuffer, const ShaderRecord*, bool, const void*, void*) {
    return true;
}

bool least_bind_written(VkCommandBuffer, const void*, uint64_t, uint64_t, uint64_t,
                        RangeBindingResult&) {
    return false;
}

MaterialSkinHooks least_hooks() {
    MaterialSkinHooks h;
    h.range_has_compute_writes = least_has_compute_writes;
    h.resolve_range_for_graphics = least_resolve;
    h.compute_separate_enabled = least_compute_separate;
    h.prepare_draw_vertex_ranges = least_prepare_vertex_ranges;
    h.bind_written_range = least_bind_written;
    return h;
}

MaterialSkinHooks& hooks_storage() {
    static MaterialSkinHooks hooks = least_hooks();
    return hooks;
}

template <class T> void take(T& into, T value, T least) {
    into = value ? value : least;
}

} // namespace

HostBytes clamped_host_range(uint64_t gpu_address, uint64_t size) {
    if (gpu_address == 0 || size == 0) return {};
    const HostRange range = gpu_address_to_host_range(gpu_address);
    if (range.host == 0) return {};
    return {reinterpret_cast<const uint8_t*>(range.host),
            size < range.bytes_left ? size : range.bytes_left};
}

HostBytes stage_uniform_range(int32_t stage_index, uint32_t slot) {
    if (stage_index < 0 || stage_index >= static_cast<int32_t>(kReplayStages) ||
        slot >= kUniformSlots)
        return {};
    const BufferRange& r = replay_state().uniform[stage_index][slot];
    return clamped_host_range(r.address, r.size);
}

HostBytes stage_storage_range(int32_t stage_index, uint32_t slot) {
    if (stage_index < 0 || stage_index >= static_cast<int32_t>(kReplayStages) ||
        slot >= kStorageSlots)
        return {};
    const BufferRange& r = replay_state().storage[stage_index][slot];
    return clamped_host_range(r.address,
                              r.size < kStorageSourceLimit ? r.size : kStorageSourceLimit);
}

void set_material_skin_hooks(const MaterialSkinHooks& hooks) {
    const MaterialSkinHooks least = least_hooks();
    MaterialSkinHooks& h = hooks_storage();
    take(h.range_has_compute_writes, hooks.range_has_compute_writes,
         least.range_has_compute_writes);
    take(h.resolve_range_for_graphics, hooks.resolve_range_for_graphics,
         least.resolve_range_for_graphics);
    take(h.compute_separate_enabled, hooks.compute_separate_enabled,
         least.compute_separate_enabled);
    take(h.prepare_draw_vertex_ranges, hooks.prepare_draw_vertex_ranges,
         least.prepare_draw_vertex_ranges);
    take(h.bind_written_range, hooks.bind_written_range, least.bind_written_range);
}

const MaterialSkinHooks& material_skin_hooks() {
    return hooks_storage();
}

void mark_material_compute_written(const void* host, uint64_t length) {
    const auto begin = reinterpret_cast<uintptr_t>(host);
    written_ranges().push_back({begin, begin + length});
}

void clear_material_compute_written() {
    written_ranges().clear();
}

} // namespace nx::nvn
