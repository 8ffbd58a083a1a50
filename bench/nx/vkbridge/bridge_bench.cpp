// Cost of a generated command bridge, each against a baseline measured in the
// same run: vkCmdSetDepthBias recorded on the software driver from a guest
// stub against the host calling the same slot itself; and a bridge over a
// no-op slot against a hand-written converted entry doing the same reads.
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "bench/bench_clock.h"
#include "bench/bench_device.h"
#include "nx/core/dispatch.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/graphics_bridge.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"

namespace {

using nx::bench::now_ns;

template <typename Body> double best_ns_per_call(uint64_t calls, Body body) {
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const double start = now_ns();
        body();
        best = std::min(best, (now_ns() - start) / calls);
    }
    return best;
}

void report(const char* what, double measured, const char* against, double baseline) {
    std::printf("%s: %.2fx %s (%.2f ns vs %.2f ns per call)\n", what, measured / baseline, against,
                measured, baseline);
}

float sink = 0;
void VKAPI_PTR no_op_depth_bias(VkCommandBuffer, float a, float b, float c) {
    sink += a + b + c;
}

// The converted road written by hand: the same three floats read from the
// register file, the same no-op called.
__attribute__((noinline)) void hand_written_depth_bias(nx::CPU& cpu) {
    no_op_depth_bias(reinterpret_cast<VkCommandBuffer>(cpu.x[0]), nx::s_register(cpu, 0),
                     nx::s_register(cpu, 1), nx::s_register(cpu, 2));
}

const nx::nvn::GraphicsEntryRegistration bench_entries{
    {"vkBenchHandWrittenDepthBias", &hand_written_depth_bias},
};

struct Recording {
    VkInstance instance = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
};

// A command buffer recording on the first device the host lists, with the
// table filled for it; false when the host has none.
bool start_recording(Recording& r) {
    nx::bench::BenchDevice v;
    if (!nx::bench::open_bench_device(v)) return false;
    r.instance = v.instance;
    r.device = v.device;
    r.pool = v.pool;
    r.cb = v.cb;
    return true;
}

void restart(const Recording& r) {
    ::vkResetCommandBuffer(r.cb, 0);
    auto begin =
        nx::nvn::vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    ::vkBeginCommandBuffer(r.cb, &begin);
}

} // namespace

int main() {
    nx::nvn::install_graphics_bridge();
    const uint64_t bridge_stub = nx::nvn::graphics_proc_address("vkCmdSetDepthBias");
    const uint64_t hand_stub = nx::nvn::graphics_proc_address("vkBenchHandWrittenDepthBias");
    nx::GuestContext ctx{};
    ctx.v[0].lo = __builtin_bit_cast(uint32_t, 1.0f);
    ctx.v[1].lo = __builtin_bit_cast(uint32_t, 0.5f);
    ctx.v[2].lo = __builtin_bit_cast(uint32_t, 0.25f);
    auto dispatch_to = [&](uint64_t target, uint64_t calls) {
        return [&ctx, target, calls] {
            for (uint64_t i = 0; i < calls; ++i) {
                ctx.pc = target;
                nx::dispatch(&ctx);
            }
        };
    };

    // Recorded commands grow the command buffer: fewer calls, and each round
    // starts from an empty one.
    constexpr uint64_t kRecorded = 200'000;
    Recording r;
    if (start_recording(r)) {
        ctx.x[0] = reinterpret_cast<uint64_t>(r.cb);
        const double bridged = best_ns_per_call(kRecorded, [&] {
            restart(r);
            dispatch_to(bridge_stub, kRecorded)();
        });
        const double direct = best_ns_per_call(kRecorded, [&] {
            restart(r);
            for (uint64_t i = 0; i < kRecorded; ++i) {
                const PFN_vkCmdSetDepthBias f =
                    __atomic_load_n(&::vkCmdSetDepthBias, __ATOMIC_ACQUIRE);
                f(r.cb, 1.0f, 0.5f, 0.25f);
            }
        });
        report("vkCmdSetDepthBias on the driver, from a guest stub", bridged,
               "the host calling its slot", direct);
        ::vkEndCommandBuffer(r.cb);
        ::vkDestroyCommandPool(r.device, r.pool, nullptr);
        ::vkDestroyDevice(r.device, nullptr);
    } else {
        std::printf("vkCmdSetDepthBias on the driver: no Vulkan device here, not measured\n");
    }

    constexpr uint64_t kCalls = 10'000'000;
    ::vkCmdSetDepthBias = &no_op_depth_bias;
    ctx.x[0] = 0x1000;
    const double bridged = best_ns_per_call(kCalls, dispatch_to(bridge_stub, kCalls));
    const double hand = best_ns_per_call(kCalls, dispatch_to(hand_stub, kCalls));
    report("bridge over a no-op slot", bridged, "a hand-written converted entry", hand);
    std::printf("(best of 5; aims: 1.5x, 1.1x)\n");
    return sink == 0 ? 1 : 0;
}
