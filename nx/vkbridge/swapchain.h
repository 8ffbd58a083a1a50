// The game's own swapchain, laid over the host's. The game handles at most
// three images and knows nothing of the host surface: it holds a made-up
// handle, its request is fitted to what the host surface supports, and when
// the host gives more than three images the game sees three images of its
// own instead, copied into the host's at present. Behind such a swapchain an
// out-of-date host swapchain is made again inside the acquire, so the game
// never has to.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "nx/nvn/vulkan/vulkan_headers.h"

namespace nx {
struct CPU;
}

namespace nx::vkbridge {

// The most images the game handles.
inline constexpr uint32_t kGameImageCount = 3;
inline constexpr uint32_t kNotAcquired = UINT32_MAX;

struct GuestSwapchain {
    VkDevice device = VK_NULL_HANDLE; // the host's, as the guest passed it
    VkFormat image_format = VK_FORMAT_UNDEFINED;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t array_layers = 0;
    VkSwapchainKHR host_swapchain = VK_NULL_HANDLE; // none after a failed re-make
    uint64_t guest_surface = 0;
    // Fitted, kept for re-makes; its queue-family list is pointed at the copy
    // below whenever it is used.
    VkSwapchainCreateInfoKHR create_info{};
    std::vector<uint32_t> queue_family_indices; // concurrent sharing only
    uint64_t window_generation = 0;
    bool remake_pending = false;
    std::vector<VkImage> game_visible_images;
    bool is_virtual = false; // decided once, at creation
    std::vector<VkImage> host_images;
    std::vector<VkDeviceMemory> virtual_image_memory;
    // Per virtual image; kNotAcquired until acquired since the host swapchain
    // was made, so a present cannot show a host image it does not hold.
    std::vector<uint32_t> acquired_host_index;
    uint32_t next_virtual_index = 0;
    std::vector<VkSemaphore> host_image_semaphores; // per host image, virtual only
    // Made at the first present of a virtual swapchain.
    VkCommandPool copy_command_pool = VK_NULL_HANDLE;
    std::vector<VkCommandBuffer> copy_command_buffers;
    std::vector<VkFence> copy_fences;
    uint32_t next_copy_slot = 0;
};

// A record as the map shares it. Its lock is held by whoever works on the
// swapchain (across host calls); the map's own lock never is. A destroyed
// record may still be held by a thread that found it just before.
struct SwapchainRecord {
    std::mutex lock;
    bool destroyed = false;
    GuestSwapchain swapchain;
};

// The record of a made-up handle, or null.
std::shared_ptr<SwapchainRecord> find_guest_swapchain(uint64_t handle);
// Diagnostics: the guest swapchains alive now.
uint64_t guest_swapchain_count();

void CreateSwapchainKHR(CPU& cpu);
void GetSwapchainImagesKHR(CPU& cpu);
void DestroySwapchainKHR(CPU& cpu);
void AcquireNextImageKHR(CPU& cpu);

// Adjusts a create info whose surface is the host's to what that surface
// supports on the chosen physical device; nothing without one.
void fit_swapchain_to_surface(VkSwapchainCreateInfoKHR& info);
// Makes the record's host swapchain again; whether it has a new one. The
// caller holds the record's lock.
bool remake_swapchain(GuestSwapchain& swapchain);

// Nanoseconds spent in the guest's acquires, added atomically from any
// thread; the present statistics take it with an exchange.
std::atomic<uint64_t>& acquire_time_ns();

// What the acquire waits with. A null member keeps the real one: the
// performance counter, the thread's sleep, the game window's state.
struct SwapchainWaits {
    uint64_t (*now_ns)() = nullptr;
    void (*sleep_ns)(int64_t ns) = nullptr;
    bool (*window_minimized)() = nullptr;
};
void set_swapchain_waits_for_testing(const SwapchainWaits& waits);
// The waits as set: the acquire and the present take their time and their
// pauses from here.
uint64_t bridge_now_ns();
void pause_ns(int64_t ns);
// Sleeps 50 ms at a time while the game window is minimized.
void wait_while_minimized();

} // namespace nx::vkbridge
