// The game's own present. A virtual swapchain's image is copied into the
// host image acquired for it, all of a present's copies in one submission;
// the host's out-of-date and suboptimal answers become success with the
// swapchain marked for re-making; the frame loop's statistics are logged;
// and chosen frames are written out as bitmaps. The queues the game asks for
// are remembered, so the present knows a queue's family.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "nx/nvn/vulkan/vulkan_headers.h"

namespace nx {
struct CPU;
}

namespace nx::vkbridge {

struct GuestQueue {
    VkDevice device = VK_NULL_HANDLE;
    uint32_t family = 0;
};
// What vkGetDeviceQueue stored for the queue; false for a queue it never gave.
bool find_guest_queue(VkQueue queue, GuestQueue& out);

void QueuePresentKHR(CPU& cpu);
void GetDeviceQueue(CPU& cpu);
void WaitForFences(CPU& cpu);

// The frame numbers a capture list names: decimal numbers split by single
// commas, read up to the first item that is not one.
std::vector<uint64_t> parse_screenshot_frames(std::string_view text);

// Nanoseconds spent in the guest's fence waits and presents, added from any
// thread; the statistics line takes them with an exchange.
std::atomic<uint64_t>& fence_time_ns();
std::atomic<uint64_t>& present_time_ns();

// Frames presented through the game's own swapchains since the start.
uint64_t guest_presented_count();
// Back to the state at start (tests): no frames, the capture list read again
// at the next present.
void reset_present_statistics_for_testing();

} // namespace nx::vkbridge
