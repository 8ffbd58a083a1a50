// The platform's part of Vulkan: where the loader is and how a window gets a
// surface. Nothing here links Vulkan; the loader is loaded by name.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#ifndef VK_USE_PLATFORM_WIN32_KHR
#define VK_USE_PLATFORM_WIN32_KHR
#endif

#include <windows.h>

#include <vulkan/vulkan.h>

namespace nx::plat {

// Loads "vulkan-1.dll" (once) and returns its vkGetInstanceProcAddr; null
// when the library or the export is missing.
PFN_vkGetInstanceProcAddr vulkan_loader_proc();

// The instance extension of this platform's window surfaces.
const char* vulkan_surface_extension();

// A Win32 surface for `window` with the executable's module handle, made
// through the vkCreateWin32SurfaceKHR that `get_proc` gives for `instance`.
// VK_ERROR_EXTENSION_NOT_PRESENT when that command cannot be had.
VkResult create_vulkan_surface(VkInstance instance, HWND window, VkSurfaceKHR* surface,
                               PFN_vkGetInstanceProcAddr get_proc);

// Called as the guest's Vulkan instance is about to be made, and before the
// guest's first frame is counted as presented. Nothing to do on Windows; a
// platform that must prepare its window system does it here.
void before_vulkan_instance();
void first_frame_presented();

} // namespace nx::plat
