// Lavapipe dressed as the reference GPU for the skin device tests: the CPU
// skinning gates open only on that vendor and device, so the instance's
// properties report them while every other call stays lavapipe's.
#pragma once

#include "nx/nvn/draw/material_sets.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/descriptors.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "nx/nvn/vulkan/vulkan_platform.h"
#include "nx/skin/skin_dispatch_hooks.h"

#include <cstring>

namespace nx::test::skin {

inline PFN_vkGetPhysicalDeviceProperties& real_device_properties() {
    static PFN_vkGetPhysicalDeviceProperties real = nullptr;
    return real;
}

inline VKAPI_ATTR void VKAPI_CALL reference_properties(VkPhysicalDevice device,
                                                       VkPhysicalDeviceProperties* properties) {
    real_device_properties()(device, properties);
    properties->vendorID = 0x10de;
    properties->deviceID = 0x2b85;
}

// The instance procedure override that installs the dressing.
inline VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL reference_get_proc(VkInstance instance,
                                                                   const char* name) {
    const PFN_vkVoidFunction real = nx::plat::vulkan_loader_proc()(instance, name);
    if (real && std::strcmp(name, "vkGetPhysicalDeviceProperties") == 0) {
        real_device_properties() = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(real);
        return reinterpret_cast<PFN_vkVoidFunction>(&reference_properties);
    }
    return real;
}

// The ring asynchronous submission hands the upload allocator: only with it
// is there room for a fresh shadow, which the fused path needs. Each
// submission starts on an idle device, so the ring starts again at 0.
inline void start_submission() {
    static nx::nvn::UploadRing ring;
    nx::nvn::forget_upload_reuse();
    nx::nvn::reset_context_descriptor_pool();
    nx::nvn::begin_submit_materials();
    const nx::nvn::UploadBufferState& upload = nx::nvn::vulkan_context().upload;
    ring = {};
    ring.buffer = upload.buffer;
    ring.mapped = upload.mapped;
    ring.size = upload.size;
    nx::nvn::set_upload_ring(&ring, {});
}

// What the program's wiring hands the skin, over the test's replay state
// (compute is engine stage 5): the members every device test needs.
inline nx::nvn::replay::SkinDispatchHooks replay_dispatch_hooks() {
    using namespace nx::nvn;
    constexpr uint32_t kCompute = 5;
    replay::SkinDispatchHooks h{};
    h.compute_uniform = [](uint32_t slot) {
        return slot < kUniformSlots ? replay_state().uniform[kCompute][slot] : BufferRange{};
    };
    h.compute_storage = [](uint32_t slot) {
        return slot < kStorageSlots ? replay_state().storage[kCompute][slot] : BufferRange{};
    };
    h.gpu_address_to_host_range = &gpu_address_to_host_range;
    h.async_gpu_enabled = [] { return upload_ring_size() != 0; };
    h.cpu_async_compute_enabled = [] { return true; };
    h.present_count = [] { return uint64_t{0}; };
    return h;
}

} // namespace nx::test::skin
