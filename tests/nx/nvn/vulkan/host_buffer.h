// A host-visible, coherent buffer on the renderer's device, mapped for its
// whole life: what the device tests bind as inputs and read outputs from.
#pragma once

#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"

#include <gtest/gtest.h>

namespace nx::test {

struct HostBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    // The checks are EXPECT and not ASSERT, because a fatal gtest assertion returns from its
    // function and cannot be used in a constructor. A failed step is recorded and the later ones
    // still run.
    HostBuffer(VkDeviceSize size, VkBufferUsageFlags usage) {
        using namespace nx::nvn;
        auto info = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
        info.size = size;
        info.usage = usage;
        EXPECT_EQ(vkCreateBuffer(vk_device(), &info, nullptr, &buffer), VK_SUCCESS);
        VkMemoryRequirements needs{};
        vkGetBufferMemoryRequirements(vk_device(), buffer, &needs);
        auto allocate = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
        allocate.allocationSize = needs.size;
        // The allowed memory types are known only once the buffer exists, hence the order.
        // Coherent memory lets tests read and write through the mapping without flush or
        // invalidate calls.
        allocate.memoryTypeIndex =
            find_memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                       VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        EXPECT_EQ(vkAllocateMemory(vk_device(), &allocate, nullptr, &memory), VK_SUCCESS);
        vkBindBufferMemory(vk_device(), buffer, memory, 0);
        vkMapMemory(vk_device(), memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    }
    // Freeing the memory also ends its mapping, so there is no unmap call. The device must still
    // exist, and its work on the buffer must be finished.
    ~HostBuffer() {
        vkDestroyBuffer(nx::nvn::vk_device(), buffer, nullptr);
        vkFreeMemory(nx::nvn::vk_device(), memory, nullptr);
    }
    // A copy would destroy the same two handles a second time.
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;
};

} // namespace nx::test
