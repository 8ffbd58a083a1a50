// The Vulkan headers as the renderer sees them: no prototypes (every command
// is a slot of the function table) and the Win32 window-system types.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#ifndef VK_USE_PLATFORM_WIN32_KHR
#define VK_USE_PLATFORM_WIN32_KHR
#endif

#include <windows.h>

#include <vulkan/vulkan.h>

namespace nx::nvn {

// A zeroed Vulkan record with its structure type set.
template <typename T> T vk_struct(VkStructureType type) {
    T record{};
    record.sType = type;
    return record;
}

} // namespace nx::nvn
