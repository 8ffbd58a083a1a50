/*
 * Gives the guest surface handles of its own and keeps behind each a host surface that can be
 * replaced when the window generation changes. CreateViSurfaceNN makes the host surface and files
 * its record under a new handle. The queries and the two host_surface functions find that record,
 * lock it, let remake_surface bring it up to date and use the host's handle. DestroySurfaceKHR
 * takes the record out of the map and marks it under the same lock. The map's lock is released
 * before a record's is taken, so slow host work on one surface doesn't block lookups of another.
 */
#include "nx/vkbridge/surfaces.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "nx/core/os.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/vulkan_platform.h"
#include "nx/plat/window.h"
#include "nx/vkbridge/loader.h"
#include "nx/vkbridge/record_map.h"

namespace nx::vkbridge {
namespace {

// A record and the lock that keeps two guest threads from re-making or
// destroying its host surface at once.
struct SurfaceRecord {
    std::mutex lock;
    // Set under the lock by DestroySurfaceKHR, for a thread that found the record before it left
    // the map.
    bool destroyed = false;
    GuestSurface surface;
};

using SurfaceMap = RecordMap<SurfaceRecord>;

SurfaceMap& guest_surfaces() {
    static SurfaceMap* map = new SurfaceMap; // guest threads may use it while the process exits
    return *map;
}
std::atomic<uint64_t> handle_counter{kFirstGuestHandle};

// Guest addresses are used directly as host pointers, with no translation. Address 0 becomes a
// null pointer, so a count-only query with a null array reaches the host as such.
template <typename T> T* guest_ptr(uint64_t address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

void set_result(CPU& cpu, VkResult result) {
    // Going through uint32_t keeps the upper half of x0 clear: VK_ERROR_INITIALIZATION_FAILED, -3,
    // is stored as 0x00000000FFFFFFFD, not sign-extended.
    cpu.x[0] = static_cast<uint32_t>(result);
}

void destroy_host_surface(GuestSurface& s) {
    if (s.host_surface) {
        if (const auto destroy = ::vkDestroySurfaceKHR)
            destroy(s.instance, s.host_surface, nullptr);
        // The window is let go only after the surface built on it is gone. Clearing the handle
        // next makes a second call do nothing.
        nx::os::release_native_window(s.window);
        s.host_surface = VK_NULL_HANDLE;
    }
}

// The flag decides two cases. When true, a handle not in the map comes back as it is, and a failed
// re-make still yields whatever the record holds; when false, both give 0.
uint64_t checked_host_surface(uint64_t handle, bool unknown_unchanged) {
    std::shared_ptr<SurfaceRecord> record = guest_surfaces().find(handle);
    if (!record) return unknown_unchanged ? handle : 0;
    std::lock_guard hold(record->lock);
    // Without this check, a thread that waited here during a destroy would find a null host
    // surface and make a new one that no handle leads to.
    if (record->destroyed) return 0;
    const bool usable = remake_surface(record->surface);
    if (!unknown_unchanged && !usable) return 0;
    return reinterpret_cast<uint64_t>(record->surface.host_surface);
}

VkSurfaceKHR host_surface_argument(uint64_t handle) {
    return reinterpret_cast<VkSurfaceKHR>(host_surface_for(handle));
}

} // namespace

uint64_t next_guest_handle() {
    return handle_counter.fetch_add(1, std::memory_order_relaxed);
}

bool made_up_handle(uint64_t handle) {
    // The range is half-open: after two handles, kFirstGuestHandle and the next value pass, but
    // the one after doesn't. The counter never goes back, so handles already destroyed still pass.
    return handle >= kFirstGuestHandle && handle < handle_counter.load(std::memory_order_relaxed);
}

void CreateViSurfaceNN(CPU& cpu) {
    VkInstance instance = guest_ptr<VkInstance_T>(cpu.x[0]);
    const auto* info = guest_ptr<const GuestViSurfaceCreateInfo>(cpu.x[1]);
    auto* guest_handle = guest_ptr<uint64_t>(cpu.x[3]);
    if (!info || !guest_handle) {
        set_result(cpu, VK_ERROR_INITIALIZATION_FAILED);
        return;
    }
    HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(info->window));
    VkSurfaceKHR host = VK_NULL_HANDLE;
    const VkResult result =
        nx::plat::create_vulkan_surface(instance, window, &host, host_loader_entry());
    nx::nvn::render_log("vkCreateViSurfaceNN -> %s surface on %p: %d",
                        nx::plat::vulkan_surface_extension(), static_cast<void*>(window),
                        static_cast<int>(result));
    if (result != VK_SUCCESS) {
        set_result(cpu, result);
        return;
    }
    auto record = std::make_shared<SurfaceRecord>();
    record->surface = {instance, window, nx::os::window_generation(), host};
    const uint64_t handle = next_guest_handle();
    // The record goes into the map before the guest receives the handle, so the handle can be
    // looked up as soon as it is visible.
    guest_surfaces().insert(handle, std::move(record));
    *guest_handle = handle;
    set_result(cpu, VK_SUCCESS);
}

void DestroySurfaceKHR(CPU& cpu) {
    const uint64_t handle = cpu.x[1];
    // Taking the record out first makes later lookups miss. The lock then waits for a thread still
    // using the record, and the shared pointer outlives the lock guard.
    if (std::shared_ptr<SurfaceRecord> record = guest_surfaces().take(handle)) {
        std::lock_guard hold(record->lock);
        record->destroyed = true;
        destroy_host_surface(record->surface);
        return;
    }
    if (!handle) return;
    if (const auto destroy = ::vkDestroySurfaceKHR)
        destroy(guest_ptr<VkInstance_T>(cpu.x[0]), reinterpret_cast<VkSurfaceKHR>(handle), nullptr);
}

// The caller must hold the record's lock. With stored generation 3 and current 4, the old surface
// is destroyed, one is made on the current window and 4 is stored, so the next call returns at the
// first check. A null host surface leads to a new attempt even when the generations match.
bool remake_surface(GuestSurface& s) {
    // Read before the window is fetched: if the window changes in between, the older number is
    // stored and the next call re-makes the surface.
    const uint64_t generation = nx::os::window_generation();
    if (s.host_surface && generation == s.window_generation) return true;
    destroy_host_surface(s);
    s.window = nx::plat::window_start();
    s.window_generation = generation;
    VkSurfaceKHR host = VK_NULL_HANDLE;
    const VkResult result =
        nx::plat::create_vulkan_surface(s.instance, s.window, &host, host_loader_entry());
    nx::nvn::render_log("vk: surface re-made on window %p (generation %llu): %d",
                        static_cast<void*>(s.window), static_cast<unsigned long long>(generation),
                        static_cast<int>(result));
    s.host_surface = host;
    return result == VK_SUCCESS;
}

uint64_t host_surface_for(uint64_t surface) {
    return checked_host_surface(surface, true);
}

uint64_t host_surface_or_null(uint64_t surface) {
    return checked_host_surface(surface, false);
}

uint64_t guest_surface_count() {
    return guest_surfaces().size();
}

void GetPhysicalDeviceSurfaceSupportKHR(CPU& cpu) {
    const auto query = ::vkGetPhysicalDeviceSurfaceSupportKHR;
    if (!query) return set_result(cpu, VK_ERROR_INITIALIZATION_FAILED);
    // Here the surface is the third argument, after the queue family index; in the three queries
    // below it is the second.
    set_result(cpu, query(guest_ptr<VkPhysicalDevice_T>(cpu.x[0]), static_cast<uint32_t>(cpu.x[1]),
                          host_surface_argument(cpu.x[2]), guest_ptr<VkBool32>(cpu.x[3])));
}

void GetPhysicalDeviceSurfaceCapabilitiesKHR(CPU& cpu) {
    const auto query = ::vkGetPhysicalDeviceSurfaceCapabilitiesKHR;
    if (!query) return set_result(cpu, VK_ERROR_INITIALIZATION_FAILED);
    set_result(cpu, query(guest_ptr<VkPhysicalDevice_T>(cpu.x[0]), host_surface_argument(cpu.x[1]),
                          guest_ptr<VkSurfaceCapabilitiesKHR>(cpu.x[2])));
}

void GetPhysicalDeviceSurfaceFormatsKHR(CPU& cpu) {
    const auto query = ::vkGetPhysicalDeviceSurfaceFormatsKHR;
    if (!query) return set_result(cpu, VK_ERROR_INITIALIZATION_FAILED);
    set_result(cpu, query(guest_ptr<VkPhysicalDevice_T>(cpu.x[0]), host_surface_argument(cpu.x[1]),
                          guest_ptr<uint32_t>(cpu.x[2]), guest_ptr<VkSurfaceFormatKHR>(cpu.x[3])));
}

void GetPhysicalDeviceSurfacePresentModesKHR(CPU& cpu) {
    const auto query = ::vkGetPhysicalDeviceSurfacePresentModesKHR;
    if (!query) return set_result(cpu, VK_ERROR_INITIALIZATION_FAILED);
    set_result(cpu, query(guest_ptr<VkPhysicalDevice_T>(cpu.x[0]), host_surface_argument(cpu.x[1]),
                          guest_ptr<uint32_t>(cpu.x[2]), guest_ptr<VkPresentModeKHR>(cpu.x[3])));
}

} // namespace nx::vkbridge
