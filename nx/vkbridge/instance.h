// The guest's instance, physical device, device, queue-family and
// debug-messenger commands. The guest platform's surface extension becomes
// the host's, what the host lacks is dropped with a line saying so, one
// physical device and at most three queue families are reported, and the
// guest's messengers are placeholders.
#pragma once

#include <cstdint>

#include "nx/nvn/vulkan/vulkan_headers.h"

namespace nx {
struct CPU;
}

namespace nx::vkbridge {

// The extension the guest platform's surfaces need, which no host has.
inline constexpr const char* kGuestSurfaceExtension = "VK_NN_vi_surface";
inline constexpr uint64_t kPlaceholderMessenger = 0xDEB6;
inline constexpr uint32_t kMaxQueueFamilies = 3;

void EnumerateInstanceExtensionProperties(CPU& cpu);
void EnumerateInstanceLayerProperties(CPU& cpu);
void CreateInstance(CPU& cpu);
void DestroyInstance(CPU& cpu);
void EnumeratePhysicalDevices(CPU& cpu);
void CreateDevice(CPU& cpu);
void GetPhysicalDeviceQueueFamilyProperties(CPU& cpu);
void GetPhysicalDeviceQueueFamilyProperties2(CPU& cpu);
void CreateDebugMessenger(CPU& cpu);
void DestroyDebugMessenger(CPU& cpu);

// The validation messenger's callback: logs "[vk] <message>".
VKAPI_ATTR VkBool32 VKAPI_CALL debug_messenger_callback(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT types,
    const VkDebugUtilsMessengerCallbackDataEXT* data, void* user);

} // namespace nx::vkbridge
