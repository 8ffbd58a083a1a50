// The create info a game gives for its device: one queue of family 0 and the
// swapchain extension. Its pointers point into itself, so it stays where it
// is made.
#pragma once

#include "nx/nvn/vulkan/function_table.h"

namespace nx::test {

struct SwapchainDeviceInfo {
    SwapchainDeviceInfo() {
        queue.queueCount = 1;
        queue.pQueuePriorities = &priority;
        device.queueCreateInfoCount = 1;
        device.pQueueCreateInfos = &queue;
        device.enabledExtensionCount = 1;
        device.ppEnabledExtensionNames = extensions;
    }
    SwapchainDeviceInfo(const SwapchainDeviceInfo&) = delete;
    SwapchainDeviceInfo& operator=(const SwapchainDeviceInfo&) = delete;

    float priority = 1.0f;
    const char* extensions[1] = {"VK_KHR_swapchain"};
    VkDeviceQueueCreateInfo queue =
        nx::nvn::vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    VkDeviceCreateInfo device =
        nx::nvn::vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
};

} // namespace nx::test
