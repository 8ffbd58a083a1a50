// Deferred calls on the deferring thread against a direct call of the same
// no-op through the function table, in one run: a vkCmdDraw and a
// vkCmdPipelineBarrier with one image barrier, each timed over runs that the
// recorder executes meanwhile; and the heap allocations they make.
#include "bench/bench_clock.h"
#include "nx/nvn/vulkan/vulkan_function_table.h"
#include "nx/nvn/vulkan/vulkan_headers.h"
#include "nx/vkdefer/install.h"
#include "nx/vkdefer/layer.h"
#include "tests/support/heap_count.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

namespace {

using nx::bench::now_ns;

// Runs that fit the ring, so the deferring thread never waits for space:
// what is timed is the thread's own cost per call.
constexpr uint64_t kDraws = 200'000;
constexpr uint64_t kBarriers = 10'000;
constexpr int kRepeats = 25;

[[gnu::noinline]] void VKAPI_CALL noop_draw(VkCommandBuffer, uint32_t, uint32_t, uint32_t,
                                            uint32_t) {
    asm volatile("");
}
[[gnu::noinline]] void VKAPI_CALL noop_barrier(VkCommandBuffer, VkPipelineStageFlags,
                                               VkPipelineStageFlags, VkDependencyFlags, uint32_t,
                                               const VkMemoryBarrier*, uint32_t,
                                               const VkBufferMemoryBarrier*, uint32_t,
                                               const VkImageMemoryBarrier*) {
    asm volatile("");
}

template <typename F> double best_ns(F&& run) {
    double best = std::numeric_limits<double>::max();
    for (int i = 0; i < kRepeats; ++i) best = std::min(best, run());
    return best;
}

VkImageMemoryBarrier barrier =
    nx::nvn::vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);

// Loads the slot at each call, as every caller of the table does. The drain
// after each run is not timed.
double draws_ns() {
    return best_ns([] {
        const double t0 = now_ns();
        for (uint64_t i = 0; i < kDraws; ++i)
            std::atomic_ref<PFN_vkCmdDraw>(::vkCmdDraw)
                .load(std::memory_order_acquire)(nullptr, 3, 1, static_cast<uint32_t>(i), 0);
        const double t = (now_ns() - t0) / kDraws;
        nx::vkdefer::drain();
        return t;
    });
}

double barriers_ns() {
    return best_ns([] {
        const double t0 = now_ns();
        for (uint64_t i = 0; i < kBarriers; ++i)
            std::atomic_ref<PFN_vkCmdPipelineBarrier>(::vkCmdPipelineBarrier)
                .load(std::memory_order_acquire)(nullptr, 1, 2, 0, 0, nullptr, 0, nullptr, 1,
                                                 &barrier);
        const double t = (now_ns() - t0) / kBarriers;
        nx::vkdefer::drain();
        return t;
    });
}

} // namespace

int main() {
    ::vkCmdDraw = noop_draw;
    ::vkCmdPipelineBarrier = noop_barrier;
    const double direct_draw = draws_ns();
    const double direct_barrier = barriers_ns();
    nx::vkdefer::on_submit();
    if (!nx::vkdefer::deferral_ring()) {
        std::fprintf(stderr, "record bench: the deferral layer is off\n");
        return 1;
    }
    uint64_t deferred0, drains0, fallbacks0;
    nx::vkdefer::read_counters(&deferred0, &drains0, &fallbacks0);
    const uint64_t allocations0 = nx::test::heap_allocations();
    const double draw = draws_ns();
    const double pipeline_barrier = barriers_ns();
    const uint64_t made = nx::test::heap_allocations() - allocations0;
    uint64_t deferred, drains, fallbacks;
    nx::vkdefer::read_counters(&deferred, &drains, &fallbacks);
    const double records = static_cast<double>(deferred - deferred0);
    std::printf("deferred vkCmdDraw: %.2fx a direct call of the no-op through the table "
                "(%.2f vs %.2f ns; aim: at most 5x)\n",
                draw / direct_draw, draw, direct_draw);
    std::printf("deferred vkCmdPipelineBarrier, one image barrier: %.2fx a direct call "
                "(%.2f vs %.2f ns)\n",
                pipeline_barrier / direct_barrier, pipeline_barrier, direct_barrier);
    std::printf("%.0f records, %llu fallbacks; heap allocations per million records: %.2f "
                "(aim: none)\n",
                records, static_cast<unsigned long long>(fallbacks - fallbacks0),
                records ? 1e6 * static_cast<double>(made) / records : 0.0);
    return 0;
}
