// Deferred calls on the deferring thread against two baselines in the same
// run: a direct call of a no-op through the function table, and the
// software driver's own entry point through Wine, recording into a command
// buffer. A vkCmdDraw and a vkCmdPipelineBarrier with one image barrier,
// each timed over runs that the recorder executes meanwhile; and the
// recorder wakes and heap allocations they cost per million records.
#include "bench/bench_clock.h"
#include "bench/bench_device.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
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
// The driver's command buffer grows with every call: fewer rounds, each from
// an empty buffer.
constexpr int kDriverRepeats = 5;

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

template <typename F> double best_ns(int repeats, F&& run) {
    double best = std::numeric_limits<double>::max();
    for (int i = 0; i < repeats; ++i) best = std::min(best, run());
    return best;
}

VkImageMemoryBarrier barrier =
    nx::nvn::vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);

// Loads the slot at each call, as every caller of the table does. `before`
// runs untimed ahead of each run, and the drain after it is not timed.
template <typename Before> double draws_ns(VkCommandBuffer cb, int repeats, Before&& before) {
    return best_ns(repeats, [&] {
        before();
        const double t0 = now_ns();
        for (uint64_t i = 0; i < kDraws; ++i)
            std::atomic_ref<PFN_vkCmdDraw>(::vkCmdDraw)
                .load(std::memory_order_acquire)(cb, 3, 1, static_cast<uint32_t>(i), 0);
        const double t = (now_ns() - t0) / kDraws;
        nx::vkdefer::drain();
        return t;
    });
}

template <typename Before> double barriers_ns(VkCommandBuffer cb, int repeats, Before&& before) {
    return best_ns(repeats, [&] {
        before();
        const double t0 = now_ns();
        for (uint64_t i = 0; i < kBarriers; ++i)
            std::atomic_ref<PFN_vkCmdPipelineBarrier>(::vkCmdPipelineBarrier)
                .load(std::memory_order_acquire)(cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                                 VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                                                 nullptr, 1, &barrier);
        const double t = (now_ns() - t0) / kBarriers;
        nx::vkdefer::drain();
        return t;
    });
}

// The software driver with a command buffer to record into and an image for
// the barrier. The commands are recorded, never submitted: recording is what
// a deferred call takes off the deferring thread.
struct Driver {
    VkInstance instance = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    PFN_vkCmdDraw draw = nullptr;
    PFN_vkCmdPipelineBarrier pipeline_barrier = nullptr;
};

bool bind_image_memory(const Driver& d, VkPhysicalDevice gpu, VkDeviceMemory* memory) {
    VkMemoryRequirements needs;
    ::vkGetImageMemoryRequirements(d.device, d.image, &needs);
    VkPhysicalDeviceMemoryProperties props;
    ::vkGetPhysicalDeviceMemoryProperties(gpu, &props);
    auto info = nx::nvn::vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    info.allocationSize = needs.size;
    info.memoryTypeIndex = UINT32_MAX;
    for (uint32_t i = 0; i < props.memoryTypeCount && info.memoryTypeIndex == UINT32_MAX; ++i)
        if (needs.memoryTypeBits & (1u << i)) info.memoryTypeIndex = i;
    return info.memoryTypeIndex != UINT32_MAX &&
           ::vkAllocateMemory(d.device, &info, nullptr, memory) == VK_SUCCESS &&
           ::vkBindImageMemory(d.device, d.image, *memory, 0) == VK_SUCCESS;
}

// Fills the table for the first device the host lists; false when there is
// none. Runs before the layer is installed, so the entries it keeps are the
// driver's own.
bool open_driver(Driver& d) {
    nx::bench::BenchDevice v;
    if (!nx::bench::open_bench_device(v)) return false;
    d.instance = v.instance;
    d.device = v.device;
    d.pool = v.pool;
    d.cb = v.cb;
    const VkPhysicalDevice gpu = v.gpu;
    auto image = nx::nvn::vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    image.imageType = VK_IMAGE_TYPE_2D;
    image.format = VK_FORMAT_R8G8B8A8_UNORM;
    image.extent = {16, 16, 1};
    image.mipLevels = 1;
    image.arrayLayers = 1;
    image.samples = VK_SAMPLE_COUNT_1_BIT;
    image.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (::vkCreateImage(d.device, &image, nullptr, &d.image) != VK_SUCCESS ||
        !bind_image_memory(d, gpu, &d.memory))
        return false;
    d.draw = ::vkCmdDraw;
    d.pipeline_barrier = ::vkCmdPipelineBarrier;
    return d.draw && d.pipeline_barrier;
}

void restart(const Driver& d) {
    ::vkResetCommandBuffer(d.cb, 0);
    auto begin =
        nx::nvn::vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    ::vkBeginCommandBuffer(d.cb, &begin);
}

struct Counts {
    uint64_t records, fallbacks, wakes, allocations;
};
Counts counts() {
    Counts c{};
    uint64_t drains;
    nx::vkdefer::read_counters(&c.records, &drains, &c.fallbacks);
    c.wakes = nx::vkdefer::deferral_ring()->wake_count.load(std::memory_order_relaxed);
    c.allocations = nx::test::heap_allocations();
    return c;
}

// Per million records, with the aim for wakes: one per 16 KiB of records.
void report_counts(const char* what, const Counts& before, const Counts& after,
                   uint32_t record_bytes) {
    const double records = static_cast<double>(after.records - before.records);
    const double per_million = records ? 1e6 / records : 0.0;
    std::printf("%s: %.0f records, %llu fallbacks; per million records: %.1f recorder wakes "
                "(aim: at most %.1f, one per 16 KiB), %.2f heap allocations (aim: none)\n",
                what, records, static_cast<unsigned long long>(after.fallbacks - before.fallbacks),
                per_million * static_cast<double>(after.wakes - before.wakes),
                1e6 * record_bytes / 16384.0,
                per_million * static_cast<double>(after.allocations - before.allocations));
}

} // namespace

int main() {
    auto nothing = [] {};
    Driver driver;
    const bool have_driver = open_driver(driver);
    double driver_draw = 0, driver_barrier = 0;
    if (have_driver) {
        barrier.image = driver.image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        driver_draw = draws_ns(driver.cb, kDriverRepeats, [&] { restart(driver); });
        driver_barrier = barriers_ns(driver.cb, kDriverRepeats, [&] { restart(driver); });
        ::vkResetCommandBuffer(driver.cb, 0);
    } else {
        std::printf("record bench: no Vulkan device, the driver's own calls are not timed\n");
    }

    // The deferred calls run the no-op on the recorder: the deferring
    // thread's cost is the record, whoever runs it later.
    ::vkCmdDraw = noop_draw;
    ::vkCmdPipelineBarrier = noop_barrier;
    const double direct_draw = draws_ns(nullptr, kRepeats, nothing);
    const double direct_barrier = barriers_ns(nullptr, kRepeats, nothing);
    nx::vkdefer::on_submit();
    if (!nx::vkdefer::deferral_ring()) {
        std::fprintf(stderr, "record bench: the deferral layer is off\n");
        return 1;
    }
    const Counts start = counts();
    const double draw = draws_ns(nullptr, kRepeats, nothing);
    const Counts after_draws = counts();
    const double pipeline_barrier = barriers_ns(nullptr, kRepeats, nothing);
    const Counts after_barriers = counts();

    std::printf("deferred vkCmdDraw: %.2fx a direct call of the no-op through the table "
                "(%.2f vs %.2f ns; aim: at most 5x)\n",
                draw / direct_draw, draw, direct_draw);
    if (have_driver)
        std::printf("deferred vkCmdDraw: %.3fx the driver's own vkCmdDraw through Wine "
                    "(%.2f vs %.2f ns; aim: at most 0.25x)\n",
                    draw / driver_draw, draw, driver_draw);
    std::printf("deferred vkCmdPipelineBarrier, one image barrier: %.2fx a direct call "
                "(%.2f vs %.2f ns)\n",
                pipeline_barrier / direct_barrier, pipeline_barrier, direct_barrier);
    if (have_driver)
        std::printf("deferred vkCmdPipelineBarrier, one image barrier: %.3fx the driver's own "
                    "through Wine (%.2f vs %.2f ns)\n",
                    pipeline_barrier / driver_barrier, pipeline_barrier, driver_barrier);
    report_counts("vkCmdDraw", start, after_draws, 48);
    report_counts("vkCmdPipelineBarrier", after_draws, after_barriers, 1744);
    return 0;
}
