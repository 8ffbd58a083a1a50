/*
 * Connects the guest's function lookups to the host's Vulkan loader. The first command to need it
 * binds the loader and fills the global commands of the one shared LoaderState; the instance-level
 * ones are filled in when the guest creates an instance. Each lookup asks the host whether it has
 * the name and then lets lookup_guest_proc decide, so the guest receives an address from the
 * graphics entry registry and not a raw host pointer.
 */
#include "nx/vkbridge/loader.h"

#include <array>
#include <mutex>

#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"

namespace nx::vkbridge {
namespace {

// The size comes from the header's constant, so the two change together: a name too many does not
// compile, and a name too few leaves an empty entry at the end.
constexpr std::array<std::string_view, kInterceptedCommandCount> kIntercepted = {
    "vkGetInstanceProcAddr",
    "vkGetDeviceProcAddr",
    "vkEnumerateInstanceExtensionProperties",
    "vkEnumerateInstanceLayerProperties",
    "vkCreateInstance",
    "vkDestroyInstance",
    "vkEnumeratePhysicalDevices",
    "vkCreateDevice",
    "vkGetPhysicalDeviceQueueFamilyProperties",
    "vkGetPhysicalDeviceQueueFamilyProperties2",
    "vkGetPhysicalDeviceQueueFamilyProperties2KHR",
    "vkCreateDebugUtilsMessengerEXT",
    "vkCreateDebugReportCallbackEXT",
    "vkDestroyDebugUtilsMessengerEXT",
    "vkDestroyDebugReportCallbackEXT",
    "vkCreateViSurfaceNN",
    "vkDestroySurfaceKHR",
    "vkGetPhysicalDeviceSurfaceSupportKHR",
    "vkGetPhysicalDeviceSurfaceCapabilitiesKHR",
    "vkGetPhysicalDeviceSurfaceFormatsKHR",
    "vkGetPhysicalDeviceSurfacePresentModesKHR",
    "vkCreateSwapchainKHR",
    "vkGetSwapchainImagesKHR",
    "vkDestroySwapchainKHR",
    "vkAcquireNextImageKHR",
    "vkQueuePresentKHR",
    "vkGetDeviceQueue",
    "vkWaitForFences",
};

// The caller names the type, and nothing checks that it matches the command's name. A null
// instance finds only the global commands.
template <typename PFN>
PFN resolve(PFN_vkGetInstanceProcAddr entry, VkInstance instance, const char* name) {
    return reinterpret_cast<PFN>(entry(instance, name));
}

const char* guest_text(uint64_t address) {
    return reinterpret_cast<const char*>(static_cast<uintptr_t>(address));
}

} // namespace

LoaderState& loader_state() {
    static LoaderState state;
    return state;
}

std::span<const std::string_view, kInterceptedCommandCount> intercept_set() {
    return kIntercepted;
}

// A linear search over 28 names, run on lookups and not on each Vulkan call.
bool in_intercept_set(std::string_view name) {
    for (std::string_view n : kIntercepted)
        if (n == name) return true;
    return false;
}

void bind_host_loader() {
    static std::once_flag bound;
    // Threads that arrive while the first is binding wait here until it has finished, so none goes
    // on with half the commands filled in.
    std::call_once(bound, [] {
        const PFN_vkGetInstanceProcAddr entry = nx::nvn::vulkan_loader_entry();
        if (!entry) nx::nvn::fatal_graphics_error("no Vulkan loader");
        LoaderState& s = loader_state();
        s.create_instance = resolve<PFN_vkCreateInstance>(entry, nullptr, "vkCreateInstance");
        s.enumerate_instance_extensions = resolve<PFN_vkEnumerateInstanceExtensionProperties>(
            entry, nullptr, "vkEnumerateInstanceExtensionProperties");
        s.enumerate_instance_layers = resolve<PFN_vkEnumerateInstanceLayerProperties>(
            entry, nullptr, "vkEnumerateInstanceLayerProperties");
        nx::nvn::resolve_vulkan_functions(entry, VK_NULL_HANDLE);
        // Stored last with release order; the acquire load in host_loader_entry then also sees the
        // commands stored above.
        s.loader_entry.store(entry, std::memory_order_release);
    });
}

PFN_vkGetInstanceProcAddr host_loader_entry() {
    bind_host_loader();
    return loader_state().loader_entry.load(std::memory_order_acquire);
}

VkPhysicalDevice chosen_physical_device() {
    return loader_state().chosen_physical_device.load(std::memory_order_acquire);
}

uint64_t lookup_guest_proc(const char* name, bool host_has) {
    // Tested before the host's answer, because some of these names, such as vkCreateViSurfaceNN,
    // are served here even when the host does not know them.
    if (in_intercept_set(name)) return nx::nvn::graphics_proc_address(name);
    if (host_has && nx::nvn::registered_host_function(name))
        return nx::nvn::graphics_proc_address(name);
    return 0;
}

void GetInstanceProcAddr(CPU& cpu) {
    const PFN_vkGetInstanceProcAddr entry = host_loader_entry();
    VkInstance instance = reinterpret_cast<VkInstance>(cpu.x[0]);
    // A guest that passes no instance still finds instance-level commands through the one it
    // created last; before that the handle stays null.
    if (!instance) instance = loader_state().instance.load(std::memory_order_acquire);
    const char* name = guest_text(cpu.x[1]);
    if (!name) {
        cpu.x[0] = 0;
        return;
    }
    const bool host_has = entry(instance, name) != nullptr;
    cpu.x[0] = lookup_guest_proc(name, host_has);
    if (!cpu.x[0]) nx::nvn::render_log("vkGetInstanceProcAddr(%s) -> %s", name, "null");
}

void GetDeviceProcAddr(CPU& cpu) {
    VkDevice device = reinterpret_cast<VkDevice>(cpu.x[0]);
    const char* name = guest_text(cpu.x[1]);
    if (!name) {
        cpu.x[0] = 0;
        return;
    }
    const PFN_vkGetDeviceProcAddr get = loader_state().get_device_proc.load();
    // Before the guest has an instance the lookup command is null, so only intercepted names are
    // found.
    const bool host_has = get && device && get(device, name) != nullptr;
    cpu.x[0] = lookup_guest_proc(name, host_has);
    if (!cpu.x[0]) nx::nvn::render_log("vkGetDeviceProcAddr(%s) -> %s", name, "null");
}

} // namespace nx::vkbridge
