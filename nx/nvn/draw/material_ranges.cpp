/*
 * Turns a stage's bound buffer slot, or a plain guest address and size, into host bytes cut to the
 * pool behind the address; absent or out-of-range input gives an empty result.
 */
#include "nx/nvn/draw/material_ranges.h"

#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/resources/memory_pool.h"

namespace nx::nvn {

HostBytes clamped_host_range(uint64_t gpu_address, uint64_t size) {
    if (gpu_address == 0 || size == 0) return {};
    const HostRange range = gpu_address_to_host_range(gpu_address);
    if (range.host == 0) return {};
    // With 256 bytes left in the pool, a size of 1024 comes back as 256 and a size of 100 stays
    // 100.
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

} // namespace nx::nvn
