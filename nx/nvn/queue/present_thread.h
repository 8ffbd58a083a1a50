// The "nvn present" thread: the Vulkan present of each frame runs there, so
// that the replay thread never blocks on the display. A one-job mailbox keeps
// at most one present outstanding; the next frame first takes its result.
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>

namespace nx::nvn {

// VORELIN_PRESENT_THREAD allows it and the deferral layer's first-submit
// set-up has run.
bool present_thread_enabled();

// Waits while a present is busy, drops a result nobody took, and hands the
// thread this image (started on the first call).
void post_present(VkSwapchainKHR swapchain, uint32_t image_index, VkSemaphore wait, uint64_t frame);

struct PresentResult {
    bool ready = false;
    VkResult result = VK_SUCCESS;
};
// Waits while a present is busy; a ready result is taken (only once).
PresentResult take_present_result();

// For the program's end: the thread finishes the present in hand and ends
// (a job still pending is dropped), waited for no longer than the pre-exit
// hooks may; false when it did not end. Later posts and takes from another
// thread sleep until the process ends; the exiting thread's are refused.
bool stop_present_thread_for_exit();

// Presents handed to the thread and finished by it (tests, diagnostics).
uint64_t thread_presents_posted();
uint64_t thread_presents_done();

} // namespace nx::nvn
