/*
 * Finds the system's Vulkan loader by name and makes Win32 window surfaces through commands
 * fetched at run time; the two notification functions are empty on this platform.
 */
#include "nx/nvn/vulkan/vulkan_platform.h"

namespace nx::plat {

// The static initialiser runs once, even with concurrent callers, so a failed load is remembered
// as null and not retried. The library is never freed, which keeps the returned pointer valid.
PFN_vkGetInstanceProcAddr vulkan_loader_proc() {
    // Only the system's loader: a vulkan-1.dll planted beside the program
    // must not be picked up.
    static const PFN_vkGetInstanceProcAddr proc = [] {
        HMODULE library = LoadLibraryExW(L"vulkan-1.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!library) return PFN_vkGetInstanceProcAddr(nullptr);
        return reinterpret_cast<PFN_vkGetInstanceProcAddr>(
            reinterpret_cast<void*>(GetProcAddress(library, "vkGetInstanceProcAddr")));
    }();
    return proc;
}

const char* vulkan_surface_extension() {
    return VK_KHR_WIN32_SURFACE_EXTENSION_NAME;
}

VkResult create_vulkan_surface(VkInstance instance, HWND window, VkSurfaceKHR* surface,
                               PFN_vkGetInstanceProcAddr get_proc) {
    *surface = VK_NULL_HANDLE;
    // An instance-level extension command, so it is looked up through the instance; a null
    // get_proc is handled like a missing command.
    auto create = get_proc ? reinterpret_cast<PFN_vkCreateWin32SurfaceKHR>(
                                 get_proc(instance, "vkCreateWin32SurfaceKHR"))
                           : nullptr;
    if (!create) return VK_ERROR_EXTENSION_NOT_PRESENT;
    VkWin32SurfaceCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_WIN32_SURFACE_CREATE_INFO_KHR;
    info.hinstance = GetModuleHandleW(nullptr);
    info.hwnd = window;
    return create(instance, &info, nullptr, surface);
}

void before_vulkan_instance() {}

void first_frame_presented() {}

} // namespace nx::plat
