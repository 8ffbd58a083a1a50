/*
 * Compares the Vulkan device's vendor, device and driver numbers with one fixed set and keeps the
 * yes or no in an atomic, so that later calls skip the query.
 */
#include "nx/skin/reference_gpu.h"

#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"

#include <atomic>

namespace nx::nvn::replay {

namespace {

constexpr uint32_t kVendor = 0x10de;
constexpr uint32_t kDevice = 0x2b85;
constexpr uint32_t kDriver = 0x9b404000;

// -1 until the device has been asked.
std::atomic<int> answer{-1};

} // namespace

bool is_reference_gpu() {
    const int known = answer.load(std::memory_order_acquire);
    if (known >= 0) return known == 1;
    const VkPhysicalDevice device = vk_physical_device();
    // Nothing is stored here, so a call made too early leaves the question open for a later one.
    if (device == VK_NULL_HANDLE || !vkGetPhysicalDeviceProperties) return false;
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(device, &properties);
    const bool reference = properties.vendorID == kVendor && properties.deviceID == kDevice &&
                           properties.driverVersion == kDriver;
    int expected = -1;
    // Threads racing here may each query; the first to store wins and all return its value.
    answer.compare_exchange_strong(expected, reference ? 1 : 0, std::memory_order_acq_rel);
    return answer.load(std::memory_order_acquire) == 1;
}

} // namespace nx::nvn::replay
