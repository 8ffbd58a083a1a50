// What the device takes from the layers around it and hands back: the window
// whose surface the queue must present to, the submission mode and its upload
// ring, the facts the layers above learn as the device is made, and (for
// tests) the loader entry point itself.
#pragma once

#include <cstdint>

#include "nx/nvn/vulkan/depth_stencil_calls.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

namespace nx::nvn {

// The game window for the surface: the platform's window, started on first
// use, unless replaced. Without a source (null) the device is made without a
// surface and the queue is chosen for graphics alone (tests, tools).
using WindowHandleSource = HWND (*)();
void set_window_handle_source(WindowHandleSource source);

// Makes the context's surface for the source's window (replacing one made
// before) and chooses the swapchain format from what it offers; logs and
// returns false when there is no window or the surface cannot be made.
bool create_window_surface();
// B8G8R8A8_UNORM when offered, else R8G8B8A8_UNORM, else the first format,
// else B8G8R8A8_UNORM. The colour space is not consulted.
VkFormat choose_surface_format(const VkSurfaceFormatKHR* formats, uint32_t count);

// The submission machinery's answers at device creation. Unset members mean
// synchronous submits without a timeline.
struct SubmitModeHooks {
    bool (*asynchronous)() = nullptr;         // frame slots instead of the one fence
    bool (*timeline_sync_wanted)() = nullptr; // timeline SyncWait wanted
    // Asynchronous set-up with the command pool, family and upload buffer;
    // false fails creation.
    bool (*setup_frame_slots)(VkCommandPool pool, uint32_t family, VkBuffer upload_buffer,
                              uint8_t* mapped, uint64_t size) = nullptr;
    bool (*create_timeline_sync)() = nullptr; // only when the feature survived
    // Retires every submission in flight before a device-idle wait.
    void (*drain_submits)() = nullptr;
    // The upload ring of asynchronous submits: the bytes the current
    // submission has taken, and its size.
    uint64_t (*upload_bytes)() = nullptr;
    uint64_t (*upload_capacity)() = nullptr;
};
void set_submit_mode_hooks(const SubmitModeHooks& hooks);
const SubmitModeHooks& submit_mode_hooks();
bool asynchronous_submits();
// The upload ring's bytes the current submission has taken, and its size,
// while submits are asynchronous; 0 otherwise.
uint64_t async_upload_bytes();
uint64_t async_upload_capacity();

// What the layers above the device learn of it as it is made: whether it
// samples ASTC and BC textures (told before any texture exists) and, once it
// exists, the depth/stencil state's calls. Each layer adds its own members
// before the program starts, from the unit that keeps what it learns;
// unset members are skipped.
struct DeviceFactHooks {
    void (*astc_sampling)(bool device_samples_astc);
    void (*bc_sampling)(bool device_samples_bc);
    void (*depth_stencil_calls)(const DepthStencilDeviceCalls& calls);
};
// Sets the members that are not null.
void add_device_fact_hooks(const DeviceFactHooks& hooks);
const DeviceFactHooks& device_fact_hooks();

// Test seam: device creation and the guest's Vulkan bridge resolve everything
// through this entry point instead of the loader's (a wrapper that records
// calls, fakes what the device offers or stubs a result). Null restores the
// loader's.
void set_instance_proc_override(PFN_vkGetInstanceProcAddr get_proc);
// The override when one is set, else the loader's vkGetInstanceProcAddr
// (null without a loader).
PFN_vkGetInstanceProcAddr vulkan_loader_entry();

} // namespace nx::nvn
