/*
 * Measures how long the GPU works on each part of a frame slot, using pairs of timestamp queries.
 * Beginning a part resets its pair and writes the first stamp, ending it writes the second, and
 * collecting turns the pairs of the queued parts into nanoseconds added to running totals.
 * Printing averages those totals over the given frames and clears them. The state has no lock and
 * relies on one thread making these calls. Without NX_GPU_PROFILE=3 nothing is recorded.
 */
#include "nx/nvn/diag/gpu_busy.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace nx::nvn {
namespace {

// Part p owns queries 2p and 2p+1 of its slot's pool, so part 3 uses 6 and 7 and a pool holds 16.
// It is also bit p of the queued mask.
constexpr uint32_t kSlots = 8, kParts = 8;

// Touched by the replay thread alone (slot begin, part boundaries, retirement
// and the statistics print all run there).
struct GpuBusy {
    VkQueryPool pools[kSlots] = {};
    double period = 0;
    bool logged = false;
    GpuBusyTotals totals{};
};

GpuBusy& state() {
    static GpuBusy* const instance = new GpuBusy; // a replay may run at exit
    return *instance;
}

bool in_range(uint32_t slot, uint32_t part) {
    return gpu_busy_enabled() && slot < kSlots && part < kParts;
}

// A node that is missing or does not start with a number reads as 0, so the statistics line still
// prints on devices without it.
unsigned long long read_sysfs(const char* path) {
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    unsigned long long v = 0;
    if (std::fscanf(f, "%llu", &v) != 1) v = 0;
    std::fclose(f);
    return v;
}

} // namespace

bool gpu_busy_enabled() {
    static const bool on = [] {
        const auto v = nx::env::value("NX_GPU_PROFILE");
        return v && std::atoi(v->c_str()) == 3;
    }();
    return on;
}

void gpu_busy_begin_part(uint32_t slot, uint32_t part, VkCommandBuffer cb) {
    if (!in_range(slot, part)) return;
    GpuBusy& g = state();
    // Pools are made on a slot's first use. After a failure the handle stays null, so ending and
    // collecting skip the slot and the next begin tries again.
    if (g.pools[slot] == VK_NULL_HANDLE) {
        VkQueryPoolCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        info.queryType = VK_QUERY_TYPE_TIMESTAMP;
        info.queryCount = 2 * kParts;
        if (!vk_check(vkCreateQueryPool(vulkan_context().device, &info, nullptr, &g.pools[slot]),
                      "vkCreateQueryPool")) {
            g.pools[slot] = VK_NULL_HANDLE;
            return;
        }
        if (!g.logged) {
            g.logged = true;
            g.period = vulkan_context().properties.limits.timestampPeriod;
            render_log("gpu busy: timestamps on (NX_GPU_PROFILE=3), period %.2f ns", g.period);
        }
    }
    // A query must be reset before it is written again, and Vulkan allows this reset only outside
    // a render pass, so the part has to begin there.
    vkCmdResetQueryPool(cb, g.pools[slot], 2 * part, 2);
    vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, g.pools[slot], 2 * part);
}

void gpu_busy_end_part(uint32_t slot, uint32_t part, VkCommandBuffer cb) {
    if (!in_range(slot, part) || state().pools[slot] == VK_NULL_HANDLE) return;
    vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, state().pools[slot],
                        2 * part + 1);
}

void gpu_busy_collect(uint32_t slot, uint32_t queued_parts) {
    if (!in_range(slot, 0) || state().pools[slot] == VK_NULL_HANDLE) return;
    GpuBusy& g = state();
    uint64_t first = UINT64_MAX, last = 0;
    for (uint32_t p = 0; p < kParts; ++p) {
        if (!(queued_parts & (1u << p))) continue;
        uint64_t stamps[2] = {};
        // Without the wait flag this returns VK_NOT_READY instead of blocking; such a pair is
        // counted and left out of the times.
        const VkResult r =
            vkGetQueryPoolResults(vulkan_context().device, g.pools[slot], 2 * p, 2, sizeof stamps,
                                  stamps, sizeof(uint64_t), VK_QUERY_RESULT_64_BIT);
        if (r != VK_SUCCESS) {
            g.totals.not_ready += 1;
            continue;
        }
        if (stamps[1] < stamps[0]) continue;
        g.totals.busy_ns += static_cast<double>(stamps[1] - stamps[0]) * g.period;
        g.totals.parts += 1;
        first = std::min(first, stamps[0]);
        last = std::max(last, stamps[1]);
    }
    // Busy adds up the parts, span also covers the gaps: parts at 0-100 and 150-200 ticks give
    // busy 150 and span 200. If no pair was usable, first is still above last and nothing is
    // added.
    if (first < last) g.totals.span_ns += static_cast<double>(last - first) * g.period;
}

void print_gpu_busy(uint32_t frames) {
    if (!gpu_busy_enabled() || frames == 0) return;
    GpuBusy& g = state();
    const unsigned long long clock = read_sysfs("/sys/class/kgsl/kgsl-3d0/gpuclk") / 1000000;
    const unsigned long long busy = read_sysfs("/sys/class/kgsl/kgsl-3d0/gpu_busy_percentage");
    const double n = frames;
    render_log("gpu busy: %.2f ms/frame (%.1f parts/frame), span %.2f ms/frame, %llu not ready; "
               "clock %llu MHz, busy %llu%%",
               g.totals.busy_ns / 1e6 / n, static_cast<double>(g.totals.parts) / n,
               g.totals.span_ns / 1e6 / n, static_cast<unsigned long long>(g.totals.not_ready),
               clock, busy);
    // Each printed line thus covers just the frames since the one before.
    g.totals = {};
}

GpuBusyTotals gpu_busy_totals() {
    return state().totals;
}

} // namespace nx::nvn
