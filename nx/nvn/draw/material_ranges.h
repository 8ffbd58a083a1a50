// The guest ranges the native materials read: a stage's bound uniform and
// storage ranges as host bytes, each cut to the memory pool that holds it.
#pragma once

#include <cstdint>

namespace nx::nvn {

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

} // namespace nx::nvn
