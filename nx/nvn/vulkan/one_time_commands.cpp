/*
 * Runs a piece of GPU work to completion inside one call. A scoped object gathers the pool,
 * command buffer and fence; the caller's callback records between begin and end, and the buffer is
 * submitted with the fence and waited for. The queue lock is held only for the submit, so the
 * present thread can use the queue during the wait.
 */
#include "nx/nvn/vulkan/one_time_commands.h"

#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/queue_lock.h"

namespace nx::nvn {

namespace {

// Two seconds, in the nanoseconds vkWaitForFences takes.
constexpr uint64_t kFenceTimeoutNs = 2'000'000'000ull;

// Made per call and destroyed before it returns: the work is rare (a few
// images for the whole process), and nothing is left behind for a context
// that tests may make again.
struct OneTime {
    VkDevice device = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    // Tears down whatever `begin` managed to make, so every early return is covered. After a
    // submit it runs only once the fence has signalled, because neither the fence nor the pool may
    // be destroyed while the GPU uses them.
    ~OneTime() {
        if (fence) vkDestroyFence(device, fence, nullptr);
        if (pool) vkDestroyCommandPool(device, pool, nullptr); // frees the buffer
    }
};

// Fills `o` step by step and leaves the buffer recording. On false, the handles made so far stay
// in `o` for its destructor.
bool begin(OneTime& o) {
    o.device = vk_device();
    if (!o.device) return false;
    auto pool = vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pool.queueFamilyIndex = vk_queue_family();
    if (!vk_check(vkCreateCommandPool(o.device, &pool, nullptr, &o.pool), "vkCreateCommandPool")) {
        // The output of a failed create is not to be relied on, so it is cleared to keep the
        // destructor from destroying it.
        o.pool = VK_NULL_HANDLE;
        return false;
    }
    auto alloc =
        vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    alloc.commandPool = o.pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    if (!vk_check(vkAllocateCommandBuffers(o.device, &alloc, &o.cb), "vkAllocateCommandBuffers"))
        return false;
    auto fence = vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    if (!vk_check(vkCreateFence(o.device, &fence, nullptr, &o.fence), "vkCreateFence")) {
        o.fence = VK_NULL_HANDLE;
        return false;
    }
    auto info = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    return vk_check(vkBeginCommandBuffer(o.cb, &info), "vkBeginCommandBuffer");
}

} // namespace

bool run_one_time_commands(void (*record)(VkCommandBuffer cb, void* context), void* context) {
    OneTime o;
    if (!begin(o)) return false;
    record(o.cb, context);
    if (!vk_check(vkEndCommandBuffer(o.cb), "vkEndCommandBuffer")) return false;
    auto submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &o.cb;
    // Returns before the wait: the fence of a refused submit would never signal.
    if (!vk_check(queue_submit(vk_queue(), 1, &submit, o.fence), "vkQueueSubmit")) return false;
    const VkResult waited = vkWaitForFences(o.device, 1, &o.fence, VK_TRUE, kFenceTimeoutNs);
    // A timeout cannot be returned as false, since the GPU may still be using the objects that the
    // destructor would free.
    if (waited == VK_TIMEOUT) stop_on_gpu_hang("one-time commands did not finish in 2 s");
    if (waited != VK_SUCCESS) {
        vk_check(waited, "vkWaitForFences");
        stop_on_gpu_hang("vkWaitForFences");
    }
    return true;
}

} // namespace nx::nvn
