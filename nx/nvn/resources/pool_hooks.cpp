/*
 * Keeps three process-wide hook pointers, an overlap test for address ranges and a diagnostic
 * counter. Each setter stores with release and its getter loads with acquire, so a caller that
 * sees a hook also sees what was written before it was set. Getters return null while no hook is
 * set, so callers must test the result.
 */
#include "nx/core/hook_census.h"
#include "nx/nvn/resources/pool_entries.h"

#include <atomic>

namespace nx::nvn {

namespace {
std::atomic<PoolGpuWait> gpu_wait{nullptr};
std::atomic<PoolListDrop> list_drop{nullptr};
std::atomic<BufferForget> buffer_forget{nullptr};
const bool hooks_counted =
    nx::census::hook("nx/nvn/resources", "set_pool_gpu_wait_hook", gpu_wait) &&
    nx::census::hook("nx/nvn/resources", "set_pool_list_drop_hook", list_drop) &&
    nx::census::hook("nx/nvn/resources", "set_buffer_forget_hook", buffer_forget);
std::atomic<uint64_t> early_flush_returns{0};
} // namespace

void set_pool_gpu_wait_hook(PoolGpuWait wait) {
    gpu_wait.store(wait, std::memory_order_release);
}
void set_pool_list_drop_hook(PoolListDrop drop) {
    list_drop.store(drop, std::memory_order_release);
}
void set_buffer_forget_hook(BufferForget forget) {
    buffer_forget.store(forget, std::memory_order_release);
}
PoolGpuWait pool_gpu_wait_hook() {
    return gpu_wait.load(std::memory_order_acquire);
}
PoolListDrop pool_list_drop_hook() {
    return list_drop.load(std::memory_order_acquire);
}
BufferForget buffer_forget_hook() {
    return buffer_forget.load(std::memory_order_acquire);
}

// An empty range overlaps nothing. Touching ends do not count: [0x1000, 0x1100) and [0x1100,
// 0x1200) give false because 0x1100 < 0x1100 fails.
bool ranges_overlap(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
    if (a_size == 0 || b_size == 0) return false;
    // A sum below its start has wrapped: start 2^64 - 16 with size 32 gives 16, so the end becomes
    // 2^64 - 1.
    const uint64_t a_end = a + a_size < a ? ~uint64_t{0} : a + a_size;
    const uint64_t b_end = b + b_size < b ? ~uint64_t{0} : b + b_size;
    return a < b_end && b < a_end;
}

uint64_t flushes_without_textures() {
    return early_flush_returns.load(std::memory_order_relaxed);
}
void count_flush_without_textures() {
    early_flush_returns.fetch_add(1, std::memory_order_relaxed);
}

} // namespace nx::nvn
