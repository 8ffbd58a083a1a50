// The guest's intercepted Vulkan commands, registered by name before the
// program starts. The swapchain and present commands register from their own
// unit.
#include "nx/nvn/entry/entry_registry.h"
#include "nx/vkbridge/instance.h"
#include "nx/vkbridge/loader.h"
#include "nx/vkbridge/surfaces.h"

namespace nx::vkbridge {
namespace {

// Pairs guest-visible Vulkan names with handlers that take the guest's CPU state and read their
// arguments from it. Since this is a namespace-scope constant, its constructor does the
// registering. The names are plain strings, so the compiler won't catch a misspelt one. Several
// names may share a handler: both spellings of the queue family properties 2 query reach one
// function, and the debug-utils and debug-report commands share a create and a destroy handler.
// Those two handlers aren't told which name was called, so they may rely only on what both
// commands have in common.
const nx::nvn::GraphicsEntryRegistration register_intercepted_commands{
    {"vkGetInstanceProcAddr", &GetInstanceProcAddr},
    {"vkGetDeviceProcAddr", &GetDeviceProcAddr},
    {"vkEnumerateInstanceExtensionProperties", &EnumerateInstanceExtensionProperties},
    {"vkEnumerateInstanceLayerProperties", &EnumerateInstanceLayerProperties},
    {"vkCreateInstance", &CreateInstance},
    {"vkDestroyInstance", &DestroyInstance},
    {"vkEnumeratePhysicalDevices", &EnumeratePhysicalDevices},
    {"vkCreateDevice", &CreateDevice},
    {"vkGetPhysicalDeviceQueueFamilyProperties", &GetPhysicalDeviceQueueFamilyProperties},
    {"vkGetPhysicalDeviceQueueFamilyProperties2", &GetPhysicalDeviceQueueFamilyProperties2},
    {"vkGetPhysicalDeviceQueueFamilyProperties2KHR", &GetPhysicalDeviceQueueFamilyProperties2},
    {"vkCreateViSurfaceNN", &CreateViSurfaceNN},
    {"vkDestroySurfaceKHR", &DestroySurfaceKHR},
    {"vkGetPhysicalDeviceSurfaceSupportKHR", &GetPhysicalDeviceSurfaceSupportKHR},
    {"vkGetPhysicalDeviceSurfaceCapabilitiesKHR", &GetPhysicalDeviceSurfaceCapabilitiesKHR},
    {"vkGetPhysicalDeviceSurfaceFormatsKHR", &GetPhysicalDeviceSurfaceFormatsKHR},
    {"vkGetPhysicalDeviceSurfacePresentModesKHR", &GetPhysicalDeviceSurfacePresentModesKHR},
    {"vkCreateDebugUtilsMessengerEXT", &CreateDebugMessenger},
    {"vkCreateDebugReportCallbackEXT", &CreateDebugMessenger},
    {"vkDestroyDebugUtilsMessengerEXT", &DestroyDebugMessenger},
    {"vkDestroyDebugReportCallbackEXT", &DestroyDebugMessenger},
};

} // namespace
} // namespace nx::vkbridge
