#include "nx/nvn/vulkan/queue_lock.h"

#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"

#include <type_traits>

namespace nx::nvn {
namespace {

SRWLOCK queue_lock = SRWLOCK_INIT;

thread_local bool holding = false;
static_assert(std::is_trivially_destructible_v<decltype(holding)>);

// Scoped; the wrapped call is the only thing done under it.
class Held {
public:
    Held() {
        AcquireSRWLockExclusive(&queue_lock);
        holding = true;
    }
    ~Held() {
        holding = false;
        ReleaseSRWLockExclusive(&queue_lock);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

} // namespace

VkResult queue_submit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits, VkFence fence) {
    Held held;
    return vkQueueSubmit(queue, count, submits, fence);
}

VkResult queue_present(VkQueue queue, const VkPresentInfoKHR* info) {
    Held held;
    return vkQueuePresentKHR(queue, info);
}

VkResult queue_wait_idle(VkQueue queue) {
    Held held;
    return vkQueueWaitIdle(queue);
}

VkResult device_wait_idle(VkDevice device) {
    Held held;
    return vkDeviceWaitIdle(device);
}

void idle_device_for_exit() {
    // Read without the Vulkan mutex: whoever holds it may be the exiting
    // thread, and the device handle never changes once made.
    const VkDevice device = vk_device();
    if (device != VK_NULL_HANDLE) device_wait_idle(device);
}

bool thread_holds_queue_lock() {
    return holding;
}

} // namespace nx::nvn
