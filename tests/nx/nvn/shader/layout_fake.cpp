/*
 * Answers the Vulkan layout commands from process-wide recorded state instead of a device.
 * Building a ScopedLayoutFake points the function table at the functions here and installs the
 * device facts; destroying it puts the pointers back. Creation calls append to lists in
 * layout_fake() and hand out a handle made from the new index, while the size and offset queries
 * turn a handle back into its entry and compute the packing from the recorded bindings. Tests
 * steer the answers through the counters and flags in that same state, which must be set after the
 * scope object is built because its constructor resets them.
 */
#include "layout_fake.h"

#include "nx/nvn/vulkan/function_table.h"

#include <algorithm>

namespace nx::nvn::test {
namespace {

// Starting at 0x1000 keeps index 0 from becoming a null handle; index 3 gives 0x1003.
template <typename H> H handle(uint64_t index) {
    return reinterpret_cast<H>(static_cast<uintptr_t>(kFirstFakeHandle + index));
}

// Undoes handle(). A value below 0x1000 wraps to a huge unsigned number, which the range check in
// fake_set_layout() then rejects.
template <typename H> uint64_t index_of(H h) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)) - kFirstFakeHandle;
}

// These sizes must agree with the descriptor sizes in fake_descriptor_buffer_facts(), or offsets
// would be packed for other sizes than the facts announce.
uint64_t descriptor_size(VkDescriptorType type) {
    return type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER ||
                   type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
               ? 32
               : 16;
}

// Offsets follow the bindings in ascending order, each aligned to its size.
uint64_t layout_offsets(const FakeSetLayout& layout, uint32_t binding, bool* found) {
    // Sorting a copy leaves the recorded bindings in the order the caller passed them.
    std::vector<VkDescriptorSetLayoutBinding> sorted = layout.bindings;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.binding < b.binding; });
    uint64_t offset = 0;
    for (const auto& b : sorted) {
        const uint64_t size = descriptor_size(b.descriptorType);
        // Rounds up to a multiple of the size. A 16-byte uniform buffer at binding 0 followed by
        // an image at binding 1 gives (16 + 31) / 32 * 32 = 32, and the set then ends at 64.
        offset = (offset + size - 1) / size * size;
        if (b.binding == binding) {
            if (found) *found = true;
            return offset;
        }
        offset += size * b.descriptorCount;
    }
    // Without a match the result is the end of the last descriptor, which layout_size() relies on
    // for the total; an empty layout gives 0.
    if (found) *found = false;
    return offset;
}

VKAPI_ATTR VkResult VKAPI_CALL create_set_layout(VkDevice,
                                                 const VkDescriptorSetLayoutCreateInfo* info,
                                                 const VkAllocationCallbacks*,
                                                 VkDescriptorSetLayout* out) {
    LayoutFake& fake = layout_fake();
    // A failing call returns before anything is recorded and leaves *out unwritten, so indices and
    // handles stay in step.
    if (fake.fail_set_layouts > 0) {
        --fake.fail_set_layouts;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    FakeSetLayout layout;
    layout.flags = info->flags;
    // Copied because the caller's array need not outlive the call, while the record is read long
    // afterwards.
    layout.bindings.assign(info->pBindings, info->pBindings + info->bindingCount);
    fake.set_layouts.push_back(layout);
    *out = handle<VkDescriptorSetLayout>(fake.set_layouts.size() - 1);
    return VK_SUCCESS;
}

// Asks for binding UINT32_MAX, which is expected to match nothing, so that layout_offsets() runs
// through to the total. An unknown handle gives 0.
VKAPI_ATTR void VKAPI_CALL layout_size(VkDevice, VkDescriptorSetLayout layout, VkDeviceSize* size) {
    LayoutFake& fake = layout_fake();
    ++fake.size_queries;
    const FakeSetLayout* set = fake_set_layout(layout);
    *size = set ? layout_offsets(*set, UINT32_MAX, nullptr) + fake.extra_set_bytes : 0;
}

VKAPI_ATTR void VKAPI_CALL binding_offset(VkDevice, VkDescriptorSetLayout layout, uint32_t binding,
                                          VkDeviceSize* offset) {
    ++layout_fake().offset_queries;
    const FakeSetLayout* set = fake_set_layout(layout);
    *offset = set ? layout_offsets(*set, binding, nullptr) : 0;
}

// The answer depends on the unsupported flag alone; the create info is not looked at.
VKAPI_ATTR void VKAPI_CALL support(VkDevice, const VkDescriptorSetLayoutCreateInfo*,
                                   VkDescriptorSetLayoutSupport* out) {
    LayoutFake& fake = layout_fake();
    ++fake.support_queries;
    out->supported = fake.unsupported ? VK_FALSE : VK_TRUE;
}

VKAPI_ATTR VkResult VKAPI_CALL create_pipeline_layout(VkDevice,
                                                      const VkPipelineLayoutCreateInfo* info,
                                                      const VkAllocationCallbacks*,
                                                      VkPipelineLayout* out) {
    LayoutFake& fake = layout_fake();
    if (fake.fail_pipeline_layouts > 0) {
        --fake.fail_pipeline_layouts;
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    // One flagged set layout is enough for a refusal, and it does not use up
    // fail_pipeline_layouts. Ordinary set layouts still pass, so a second attempt without the flag
    // can succeed.
    if (fake.refuse_descriptor_buffer_pipeline_layouts)
        for (uint32_t i = 0; i < info->setLayoutCount; ++i) {
            const FakeSetLayout* set = fake_set_layout(info->pSetLayouts[i]);
            if (set && (set->flags & VK_DESCRIPTOR_SET_LAYOUT_CREATE_DESCRIPTOR_BUFFER_BIT_EXT))
                return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        }
    fake.pipeline_layouts.emplace_back(info->pSetLayouts, info->pSetLayouts + info->setLayoutCount);
    *out = handle<VkPipelineLayout>(fake.pipeline_layouts.size() - 1);
    return VK_SUCCESS;
}

} // namespace

LayoutFake& layout_fake() {
    static LayoutFake fake;
    return fake;
}

// The pointer goes into a vector, so creating another set layout may invalidate it.
const FakeSetLayout* fake_set_layout(VkDescriptorSetLayout h) {
    const LayoutFake& fake = layout_fake();
    const uint64_t i = index_of(h);
    return h && i < fake.set_layouts.size() ? &fake.set_layouts[i] : nullptr;
}

LayoutDeviceFacts fake_descriptor_buffer_facts() {
    LayoutDeviceFacts f;
    f.descriptor_buffers = true;
    auto& p = f.descriptor_buffer;
    p.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_BUFFER_PROPERTIES_EXT;
    p.combinedImageSamplerDescriptorSize = 32;
    p.storageImageDescriptorSize = 32;
    p.uniformBufferDescriptorSize = 16;
    p.robustUniformBufferDescriptorSize = 16;
    p.storageBufferDescriptorSize = 16;
    p.robustStorageBufferDescriptorSize = 16;
    p.descriptorBufferOffsetAlignment = 64;
    p.maxResourceDescriptorBufferRange = 0x10000000;
    p.maxSamplerDescriptorBufferRange = 0x10000000;
    VkPhysicalDeviceLimits& l = f.limits;
    l.maxBoundDescriptorSets = 8;
    // Nine uniform buffers in one layout are enough to exceed this, which the dynamic-offset test
    // uses.
    l.maxDescriptorSetUniformBuffersDynamic = 8;
    l.maxDescriptorSetSamplers = l.maxDescriptorSetUniformBuffers = 1u << 20;
    l.maxDescriptorSetStorageBuffers = l.maxDescriptorSetSampledImages = 1u << 20;
    l.maxDescriptorSetStorageImages = 1u << 20;
    l.maxPerStageDescriptorSamplers = l.maxPerStageDescriptorUniformBuffers = 1u << 20;
    l.maxPerStageDescriptorStorageBuffers = l.maxPerStageDescriptorSampledImages = 1u << 20;
    l.maxPerStageDescriptorStorageImages = 1u << 20;
    l.maxPerStageResources = 1u << 22;
    l.maxColorAttachments = 8;
    return f;
}

ScopedLayoutFake::ScopedLayoutFake(const LayoutDeviceFacts& facts) {
    // Handles stay meaningful across fakes: the layout caches keep theirs
    // for the process.
    LayoutFake& fake = layout_fake();
    // Both lists have to be moved out before the assignment below, which clears the counters,
    // flags and everything else.
    auto keep_sets = std::move(fake.set_layouts);
    auto keep_layouts = std::move(fake.pipeline_layouts);
    fake = LayoutFake{};
    fake.set_layouts = std::move(keep_sets);
    fake.pipeline_layouts = std::move(keep_layouts);
    saved_[0] = reinterpret_cast<void*>(vkCreateDescriptorSetLayout);
    saved_[1] = reinterpret_cast<void*>(vkGetDescriptorSetLayoutSizeEXT);
    saved_[2] = reinterpret_cast<void*>(vkGetDescriptorSetLayoutBindingOffsetEXT);
    saved_[3] = reinterpret_cast<void*>(vkGetDescriptorSetLayoutSupport);
    saved_[4] = reinterpret_cast<void*>(vkGetDescriptorSetLayoutSupportKHR);
    saved_[5] = reinterpret_cast<void*>(vkCreatePipelineLayout);
    saved_[6] = nullptr;
    vkCreateDescriptorSetLayout = &create_set_layout;
    vkGetDescriptorSetLayoutSizeEXT = &layout_size;
    vkGetDescriptorSetLayoutBindingOffsetEXT = &binding_offset;
    vkGetDescriptorSetLayoutSupport = &support;
    // Just the core entry point answers support queries while the fake is in place.
    vkGetDescriptorSetLayoutSupportKHR = nullptr;
    vkCreatePipelineLayout = &create_pipeline_layout;
    nx::nvn::testing::set_layout_device_facts(&facts);
}

// Each index must match the one used in the constructor, since the casts cannot catch a mix-up.
// The recorded state is left alone and can still be read until the next fake resets it.
ScopedLayoutFake::~ScopedLayoutFake() {
    vkCreateDescriptorSetLayout = reinterpret_cast<PFN_vkCreateDescriptorSetLayout>(saved_[0]);
    vkGetDescriptorSetLayoutSizeEXT =
        reinterpret_cast<PFN_vkGetDescriptorSetLayoutSizeEXT>(saved_[1]);
    vkGetDescriptorSetLayoutBindingOffsetEXT =
        reinterpret_cast<PFN_vkGetDescriptorSetLayoutBindingOffsetEXT>(saved_[2]);
    vkGetDescriptorSetLayoutSupport =
        reinterpret_cast<PFN_vkGetDescriptorSetLayoutSupport>(saved_[3]);
    vkGetDescriptorSetLayoutSupportKHR =
        reinterpret_cast<PFN_vkGetDescriptorSetLayoutSupportKHR>(saved_[4]);
    vkCreatePipelineLayout = reinterpret_cast<PFN_vkCreatePipelineLayout>(saved_[5]);
    nx::nvn::testing::set_layout_device_facts(nullptr);
}

} // namespace nx::nvn::test
