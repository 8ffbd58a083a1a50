// The Vulkan benchmarks' one device: the first GPU the host lists, with one
// queue, a resettable command pool and one primary command buffer, and the
// function table filled for it through the host's own entry points.
#pragma once

#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

namespace nx::bench {

// Brings up Vulkan in dependency order, from instance through GPU, device and pool to command
// buffer, storing each handle in the caller's struct for the next step to use. The first failing
// step returns false, and the fields after it keep the values they came in with, null for a fresh
// struct.
struct BenchDevice {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
};

// False when the host has no device (or any step fails).
inline bool open_bench_device(BenchDevice& d) {
    const PFN_vkGetInstanceProcAddr entry = nx::nvn::vulkan_loader_entry();
    if (!entry) return false;
    // Creating an instance is a global command, so it is looked up with a null instance; the
    // lookups further down pass the new one.
    auto create_instance =
        reinterpret_cast<PFN_vkCreateInstance>(entry(nullptr, "vkCreateInstance"));
    auto app = nx::nvn::vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.apiVersion = VK_API_VERSION_1_1;
    auto info = nx::nvn::vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    info.pApplicationInfo = &app;
    if (!create_instance || create_instance(&info, nullptr, &d.instance) != VK_SUCCESS)
        return false;
    // Has to wait for the instance and come before the pool and command buffer calls below.
    nx::nvn::resolve_vulkan_functions(entry, d.instance);
    // Room for one handle: with three GPUs the call fills in the first and returns VK_INCOMPLETE,
    // which is positive, so the test for negative results lets it through. With none it can
    // succeed and write nothing, which the null test on the handle catches.
    uint32_t count = 1;
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
        entry(d.instance, "vkEnumeratePhysicalDevices"));
    auto create_device = reinterpret_cast<PFN_vkCreateDevice>(entry(d.instance, "vkCreateDevice"));
    if (!enumerate || !create_device || enumerate(d.instance, &count, &d.gpu) < 0 || !d.gpu)
        return false;
    // The queue description keeps a pointer to this value, so it must live until the device is
    // created.
    const float priority = 1;
    auto queue =
        nx::nvn::vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    auto device_info = nx::nvn::vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue;
    if (create_device(d.gpu, &device_info, nullptr, &d.device) != VK_SUCCESS) return false;
    auto pool =
        nx::nvn::vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // Lets the one command buffer be reset and recorded again by itself, without resetting the
    // whole pool.
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    if (::vkCreateCommandPool(d.device, &pool, nullptr, &d.pool) != VK_SUCCESS) return false;
    auto cb = nx::nvn::vk_struct<VkCommandBufferAllocateInfo>(
        VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    cb.commandPool = d.pool;
    cb.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cb.commandBufferCount = 1;
    return ::vkAllocateCommandBuffers(d.device, &cb, &d.cb) == VK_SUCCESS;
}

} // namespace nx::bench
