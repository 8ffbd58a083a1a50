// What layouts and descriptor payloads need to know of the device: whether
// descriptor buffers are in use, their properties and the descriptor limits.
// Tests put their own answers in place, since no driver here offers
// descriptor buffers.
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>

namespace nx::nvn {

struct LayoutDeviceFacts {
    bool descriptor_buffers = false; // in use on the device
    VkPhysicalDeviceDescriptorBufferPropertiesEXT descriptor_buffer{};
    VkPhysicalDeviceLimits limits{};
    bool robust_buffer_access = false; // the feature was enabled
    uint64_t upload_ring_bytes = 0;    // asynchronous submission's ring; 0 synchronous
};

// The context's facts, or the test's while one is set. The context must
// exist (or a test's facts be set) for the answer to mean anything.
const LayoutDeviceFacts& layout_device_facts();

// Bytes of one descriptor of a VkDescriptorType in a descriptor buffer: the
// device's sizes for combined image samplers, storage images, uniform and
// storage buffers (the robust sizes under robustBufferAccess), 0 for any
// other type or without descriptor buffers.
uint64_t descriptor_buffer_descriptor_size(const LayoutDeviceFacts& facts, uint32_t type);

namespace testing {
// Answers layout_device_facts() from `facts` (copied) until called with null.
void set_layout_device_facts(const LayoutDeviceFacts* facts);
} // namespace testing

} // namespace nx::nvn
