// A drain wrapper on a thread that does not defer, against a direct call of
// the same no-op through the function table, in one run. The wrapper's cost
// there is a look at the thread's flag and a load of the entry behind it.
#include "bench/bench_clock.h"
#include "nx/nvn/vulkan/vulkan_function_table.h"
#include "nx/vkdefer/wrappers.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>

namespace {

using nx::bench::now_ns;

constexpr uint64_t kCalls = 20'000'000;
constexpr int kRepeats = 7;

[[gnu::noinline]] void VKAPI_CALL noop_copy(VkCommandBuffer, VkBuffer, VkImage, VkImageLayout,
                                            uint32_t, const VkBufferImageCopy*) {
    asm volatile("");
}

template <typename F> double best_ns(F&& run) {
    double best = std::numeric_limits<double>::max();
    for (int i = 0; i < kRepeats; ++i) best = std::min(best, run());
    return best;
}

// Loads the slot at each call, as every caller of the table does.
double calls_through_slot_ns() {
    return best_ns([] {
        const double t0 = now_ns();
        for (uint64_t i = 0; i < kCalls; ++i) {
            const PFN_vkCmdCopyBufferToImage fn =
                std::atomic_ref<PFN_vkCmdCopyBufferToImage>(::vkCmdCopyBufferToImage)
                    .load(std::memory_order_acquire);
            fn(nullptr, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL, 0, nullptr);
        }
        return (now_ns() - t0) / kCalls;
    });
}

} // namespace

int main() {
    using namespace nx::vkdefer;
    PFN_vkVoidFunction wrapper = nullptr;
    for (const WrappedSlot& w : kWrappedSlots)
        if (w.index == k_vkCmdCopyBufferToImage) wrapper = w.wrapper;
    if (!wrapper) {
        std::fprintf(stderr, "wrapper bench: no wrapper of vkCmdCopyBufferToImage\n");
        return 1;
    }
    ::vkCmdCopyBufferToImage = noop_copy;
    const double direct = calls_through_slot_ns();
    // The slot as the installation leaves it: the wrapper, the no-op behind it.
    real_entry[k_vkCmdCopyBufferToImage] = reinterpret_cast<PFN_vkVoidFunction>(&noop_copy);
    ::vkCmdCopyBufferToImage = reinterpret_cast<PFN_vkCmdCopyBufferToImage>(wrapper);
    const double wrapped = calls_through_slot_ns();
    std::printf("drain wrapper, flag clear: %.2fx a direct call through the table "
                "(%.2f vs %.2f ns; aim: at most 2x)\n",
                wrapped / direct, wrapped, direct);
    return 0;
}
