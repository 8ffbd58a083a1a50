// The guest's Vulkan loader commands: the host loader bound on the guest's
// first call, the names the guest may obtain, and the state the instance and
// device commands share. The guest holds the host's own instance, device and
// queue handles; only surfaces and swapchains are made up here.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "nx/nvn/vulkan/vulkan_headers.h"

namespace nx {
struct CPU;
}

namespace nx::vkbridge {

// Process-wide, null until set, never freed. Each value is one aligned word,
// so guest threads read it without a lock.
struct LoaderState {
    std::atomic<PFN_vkGetInstanceProcAddr> loader_entry{nullptr};
    // The instance of the guest's last successful vkCreateInstance, until the
    // guest destroys it.
    std::atomic<VkInstance> instance{nullptr};
    // The bridge's own host commands, kept apart from the shared table (the
    // table has no slot for them, and the call deferral never wraps them).
    std::atomic<PFN_vkCreateInstance> create_instance{nullptr};
    std::atomic<PFN_vkEnumerateInstanceExtensionProperties> enumerate_instance_extensions{nullptr};
    std::atomic<PFN_vkEnumerateInstanceLayerProperties> enumerate_instance_layers{nullptr};
    std::atomic<PFN_vkDestroyInstance> destroy_instance{nullptr};
    std::atomic<PFN_vkCreateDevice> create_device{nullptr};
    std::atomic<PFN_vkGetDeviceProcAddr> get_device_proc{nullptr};
    std::atomic<PFN_vkEnumeratePhysicalDevices> enumerate_physical_devices{nullptr};
    // The device last reported to the guest; swapchain and present code
    // query it.
    std::atomic<VkPhysicalDevice> chosen_physical_device{nullptr};
};
LoaderState& loader_state();

// The commands with host implementations of their own; every other name is
// served by a generated pass-through bridge.
inline constexpr unsigned kInterceptedCommandCount = 28;
std::span<const std::string_view, kInterceptedCommandCount> intercept_set();
bool in_intercept_set(std::string_view name);

// Binds the host loader once per process: the bridge's global commands, then
// the shared table's first pass. Without a loader the process ends with
// "no Vulkan loader".
void bind_host_loader();
// The host loader's vkGetInstanceProcAddr; binds it first.
PFN_vkGetInstanceProcAddr host_loader_entry();
VkPhysicalDevice chosen_physical_device();

// The guest address the guest gets for `name`, or 0: an intercepted command
// always; another only when the host has it and a host function serves it.
uint64_t lookup_guest_proc(const char* name, bool host_has);

void GetInstanceProcAddr(CPU& cpu);
void GetDeviceProcAddr(CPU& cpu);

} // namespace nx::vkbridge
