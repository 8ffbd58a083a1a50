// What a skin dispatch needs of the layers around this folder: the compute
// bindings the replay holds, the submission modes, the frame count, the
// palette smoothing above and the frame's device-local space the draws'
// mirror of host-ready copies lives in. The program's wiring fills the table before the
// first submission; tests fill the same table with their own. An unset
// member answers as if nothing were bound or switched on.
#pragma once

#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>

namespace nx::nvn {
struct ShaderRecord;
}

namespace nx::nvn::replay {

struct DeviceScratch {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
};

struct SkinDispatchHooks {
    // The replay state's compute uniform slot and storage slot (0 to 15).
    BufferRange (*compute_uniform)(uint32_t slot);
    BufferRange (*compute_storage)(uint32_t slot);
    // Host bytes of a GPU address, with how many follow before its pool ends.
    HostRange (*gpu_address_to_host_range)(uint64_t gpu_address);
    bool (*async_gpu_enabled)();
    bool (*cpu_async_compute_enabled)();
    uint64_t (*present_count)();
    // Pacing's palette memo: the palette to skin with in place of `palette`,
    // keyed by the GPU addresses of storage slots 1 and 0.
    const void* (*smooth_skin_palette)(const void* palette, uint64_t size, uint64_t first_key,
                                       uint64_t second_key);
    // The compute program the replay state binds, or null.
    const ShaderRecord* (*compute_program)();
    // Device-local space of the frame being recorded (1 byte to 64 MiB,
    // 256-byte aligned); no buffer when there is none.
    DeviceScratch (*device_scratch_alloc)(uint64_t size);
};

void set_skin_dispatch_hooks(const SkinDispatchHooks& hooks);
const SkinDispatchHooks& skin_dispatch_hooks();

} // namespace nx::nvn::replay
