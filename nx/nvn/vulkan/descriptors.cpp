/*
 * Hands out descriptor sets from the context's own pool when submits are synchronous, or from the
 * current frame slot's pool when they are asynchronous. Both routes end in allocate_from, which
 * keeps a count beside each pool. The count and the pool are reset together, and a reset
 * invalidates every set given, so the GPU must have finished with them first.
 */
#include "nx/nvn/vulkan/descriptors.h"

#include <atomic>

#include "nx/core/hook_census.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"

namespace nx::nvn {
namespace {
// The release store pairs with the acquire load, so a thread that sees the pointer also sees what
// was written before it was stored.
std::atomic<CurrentSlotPool> slot_pool_source{nullptr};
const bool hook_counted =
    nx::census::hook("nx/nvn/vulkan", "set_current_slot_pool_source", slot_pool_source);

VkDescriptorSet allocate_from(VkDescriptorPool pool, uint32_t& given,
                              VkDescriptorSetLayout layout) {
    // With 32,767 given, one more set is allowed; at 32,768 the request is refused without asking
    // the driver.
    if (given >= kDescriptorPoolSets) {
        render_log("nvn/vk: descriptor pool exhausted");
        return VK_NULL_HANDLE;
    }
    auto info =
        vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    info.descriptorPool = pool;
    info.descriptorSetCount = 1;
    info.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    // A pool that could not be created arrives here as null and logs the same line. Failures leave
    // the count unchanged.
    if (!pool || vkAllocateDescriptorSets(vk_device(), &info, &set) != VK_SUCCESS) {
        render_log("nvn/vk: descriptor pool exhausted");
        return VK_NULL_HANDLE;
    }
    ++given;
    return set;
}
} // namespace

VkDescriptorPool create_descriptor_pool() {
    // These totals are shared by all sets of the pool, so a type can run out before the sets do:
    // 65,536 uniform buffers average two per set.
    static const VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 65536},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 16384},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 65536},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 4096},
        {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 1024},
        {VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 1024},
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 65536},
    };
    auto info =
        vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    info.maxSets = kDescriptorPoolSets;
    info.poolSizeCount = static_cast<uint32_t>(std::size(sizes));
    info.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (!vk_check(vkCreateDescriptorPool(vk_device(), &info, nullptr, &pool),
                  "vkCreateDescriptorPool"))
        return VK_NULL_HANDLE;
    return pool;
}

void set_current_slot_pool_source(CurrentSlotPool source) {
    slot_pool_source.store(source, std::memory_order_release);
}

VkDescriptorSet allocate_descriptor_set(VkDescriptorSetLayout layout) {
    if (!asynchronous_submits())
        return allocate_from(vulkan_context().descriptor_pool,
                             vulkan_context().descriptor_pool_sets, layout);
    const CurrentSlotPool source = slot_pool_source.load(std::memory_order_acquire);
    FrameSlotDescriptorPool* slot = source ? source() : nullptr;
    if (!slot) return VK_NULL_HANDLE;
    // If creation fails the pool stays null, and the next allocation tries again.
    if (!slot->pool) slot->pool = create_descriptor_pool();
    slot->used = true;
    return allocate_from(slot->pool, slot->sets, layout);
}

void reset_context_descriptor_pool() {
    VulkanContext& c = vulkan_context();
    if (c.device && c.descriptor_pool) vkResetDescriptorPool(c.device, c.descriptor_pool, 0);
    c.descriptor_pool_sets = 0;
}

void reset_slot_descriptor_pool(FrameSlotDescriptorPool& slot) {
    // A slot that gave no sets since its last reset skips the driver call.
    if (!slot.used) return;
    if (slot.pool) vkResetDescriptorPool(vk_device(), slot.pool, 0);
    slot.sets = 0;
    slot.used = false;
}

} // namespace nx::nvn
