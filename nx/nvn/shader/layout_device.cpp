/*
 * Gathers the device facts that layout code asks for and picks descriptor sizes from them. Each
 * query first looks for an answer set by a test; without one it copies the current values out of
 * the Vulkan context. The size lookup reads only the facts passed to it, so it gives the same
 * results for test facts and real ones.
 */
#include "nx/nvn/shader/layout_device.h"

#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"

#include <optional>

namespace nx::nvn {
namespace {

std::optional<LayoutDeviceFacts>& test_facts() {
    static std::optional<LayoutDeviceFacts> facts;
    return facts;
}

} // namespace

// Without test facts, the returned reference names one static object that the next call rewrites;
// copy it to keep a snapshot.
const LayoutDeviceFacts& layout_device_facts() {
    if (test_facts()) return *test_facts();
    // Rebuilt at each call: the context can be made after the first layout
    // question of a test, and the ring appears with the first asynchronous
    // submit. Only the replay thread asks.
    static LayoutDeviceFacts facts;
    const VulkanContext& c = vulkan_context();
    // Both flags must hold, so a context not yet created reports no descriptor buffers and every
    // descriptor size comes out as 0.
    facts.descriptor_buffers = c.created && c.descriptor_buffers;
    facts.descriptor_buffer = c.descriptor_buffer_properties;
    facts.limits = c.properties.limits;
    facts.robust_buffer_access = c.enabled_features.robustBufferAccess != VK_FALSE;
    facts.upload_ring_bytes = async_upload_capacity();
    return facts;
}

uint64_t descriptor_buffer_descriptor_size(const LayoutDeviceFacts& facts, uint32_t type) {
    if (!facts.descriptor_buffers) return 0;
    const VkPhysicalDeviceDescriptorBufferPropertiesEXT& p = facts.descriptor_buffer;
    switch (type) {
    case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
        return p.combinedImageSamplerDescriptorSize;
    case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
        return p.storageImageDescriptorSize;
    case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
        // Robust descriptors can differ in size from plain ones, so the choice must follow the
        // feature as enabled on the device.
        return facts.robust_buffer_access ? p.robustUniformBufferDescriptorSize
                                          : p.uniformBufferDescriptorSize;
    case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
        return facts.robust_buffer_access ? p.robustStorageBufferDescriptorSize
                                          : p.storageBufferDescriptorSize;
    default:
        return 0;
    }
}

namespace testing {
void set_layout_device_facts(const LayoutDeviceFacts* facts) {
    if (facts)
        test_facts() = *facts;
    else
        test_facts().reset();
}
} // namespace testing

} // namespace nx::nvn
