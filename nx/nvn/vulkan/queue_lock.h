// The one lock over the device's queue. Vulkan lets one thread at a time use
// a queue (and vkDeviceWaitIdle counts as using every queue), while the replay
// thread submits and the present thread presents. Every queue call of the
// renderer goes through these wrappers, on every thread. The lock nests
// inside the Vulkan mutex and the present mailbox. It is not a leaf: the slot
// it calls may be the call-deferral layer's queue wrapper, which drains the
// deferred calls and takes the layer's queue mutex inside it (the order is
// the Vulkan mutex, this lock, the layer's queue mutex).
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"

namespace nx::nvn {

// Each loads its function-table slot at the call (the deferral layer may
// have replaced it) and calls it under the queue lock.
VkResult queue_submit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits, VkFence fence);
VkResult queue_present(VkQueue queue, const VkPresentInfoKHR* info);
VkResult queue_wait_idle(VkQueue queue);
VkResult device_wait_idle(VkDevice device);

// For the program's end, once the threads that submit have stopped: waits
// for the device (when there is one) through the queue lock.
void idle_device_for_exit();

// Whether the calling thread is inside one of the wrappers (tests, checks).
bool thread_holds_queue_lock();

} // namespace nx::nvn
