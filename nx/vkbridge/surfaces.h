// The guest's surfaces: the guest platform's surface becomes a Win32 surface
// on the game window. The guest holds a made-up handle; every command that
// takes a surface is given the host surface in its place, made again when it
// is missing or the window changed.
#pragma once

#include <cstdint>

#include "nx/nvn/vulkan/vulkan_headers.h"

namespace nx {
struct CPU;
}

namespace nx::vkbridge {

// Made-up guest handles for surfaces and swapchains, from one counter, so no
// surface handle equals a swapchain handle. Never reused.
inline constexpr uint64_t kFirstGuestHandle = 0xFA4E00000001;
uint64_t next_guest_handle();
// Whether the value is one the counter has handed out (alive or not).
bool made_up_handle(uint64_t handle);

// The guest platform's surface create info; only the window is read.
struct GuestViSurfaceCreateInfo {
    uint32_t type;
    uint64_t next;
    uint32_t flags;
    uint64_t window;
};
static_assert(sizeof(GuestViSurfaceCreateInfo) == 32);
static_assert(offsetof(GuestViSurfaceCreateInfo, next) == 8);
static_assert(offsetof(GuestViSurfaceCreateInfo, flags) == 16);
static_assert(offsetof(GuestViSurfaceCreateInfo, window) == 24);

struct GuestSurface {
    VkInstance instance = VK_NULL_HANDLE; // the guest's, a host handle
    HWND window = nullptr;
    uint64_t window_generation = 0; // of the window when the host surface was made
    VkSurfaceKHR host_surface = VK_NULL_HANDLE;
};

void CreateViSurfaceNN(CPU& cpu);
void DestroySurfaceKHR(CPU& cpu);
void GetPhysicalDeviceSurfaceSupportKHR(CPU& cpu);
void GetPhysicalDeviceSurfaceCapabilitiesKHR(CPU& cpu);
void GetPhysicalDeviceSurfaceFormatsKHR(CPU& cpu);
void GetPhysicalDeviceSurfacePresentModesKHR(CPU& cpu);

// Makes the record's host surface again when it is missing or its window is
// no longer current; whether the record has a usable host surface after.
bool remake_surface(GuestSurface& surface);
// For a guest surface its host surface after the re-make check (0 when that
// failed); any other handle unchanged.
uint64_t host_surface_for(uint64_t surface);
// For a guest surface its host surface when the check succeeded, else 0;
// 0 for any other handle.
uint64_t host_surface_or_null(uint64_t surface);

// Diagnostics: the guest surfaces alive now.
uint64_t guest_surface_count();

} // namespace nx::vkbridge
