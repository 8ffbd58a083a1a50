// Cost of recording entries, each against a baseline measured in the same
// run: a 16-attribute state bind that hits the decoded-state cache against
// binds that miss and decode through the stand-in guest driver's getters (as
// guest code); a direct DrawElements through the bridge against the same
// entry through the converted call.
#include "guest/guest_functions.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/graphics_bridge.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint64_t kReturn = 0x7000030004;
constexpr uint64_t kCommandBuffer = 0x1180000000;
constexpr uint32_t kAttributes = 16;
constexpr uint32_t kDistinctArrays = 4096; // four times the cache's slots: binds miss

double now_ns() {
    static const double ns_per_count = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return 1e9 / static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) * ns_per_count;
}

// Best of five rounds of `calls` calls; a fresh list every 4,096 calls keeps
// the lists small in both arms alike.
template <typename Body> double best_ns_per_call(uint64_t calls, Body body) {
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        nx::nvn::begin_recording(kCommandBuffer);
        const double start = now_ns();
        for (uint64_t k = 0; k < calls; ++k) {
            body(k);
            if ((k & 4095) == 4095) nx::nvn::begin_recording(kCommandBuffer);
        }
        best = std::min(best, (now_ns() - start) / static_cast<double>(calls));
    }
    return best;
}

void report(const char* what, double measured, const char* against, double baseline) {
    std::printf("%s: %.3fx %s (%.1f ns vs %.1f ns per call)\n", what, measured / baseline, against,
                measured, baseline);
}

} // namespace

int main() {
    // The guest getters run as guest code, not through their native twins.
    _putenv("VORELIN_VULKAN_NATIVE_STATE_GETTERS=0");
    nx::nvn::initialize_command_buffer(kCommandBuffer);

    std::vector<uint32_t> arrays(kDistinctArrays * kAttributes);
    for (uint32_t a = 0; a < kDistinctArrays; ++a)
        for (uint32_t k = 0; k < kAttributes; ++k)
            arrays[a * kAttributes + k] = k | (4 * k) << 7 | ((a % 200) + 1) << 21 | (a / 200) << 5;
    const uint64_t attrib_stub =
        nx::nvn::graphics_proc_address("nvnCommandBufferBindVertexAttribState");
    nx::GuestContext ctx{};
    ctx.sp = 0x3000100000;
    const auto bind = [&](uint32_t array) {
        ctx.x[0] = kCommandBuffer;
        ctx.x[1] = kAttributes;
        ctx.x[2] = reinterpret_cast<uint64_t>(&arrays[array * kAttributes]);
        nx::fixture::call_indirect(&ctx, attrib_stub, kReturn);
    };
    const double hit = best_ns_per_call(200000, [&](uint64_t) { bind(0); });
    const double decode = best_ns_per_call(
        20000, [&](uint64_t k) { bind(static_cast<uint32_t>(1 + k % (kDistinctArrays - 1))); });
    report("16-attribute bind hitting the cache", hit, "a decode through the guest getters",
           decode);

    const uint64_t draw_stub = nx::nvn::graphics_proc_address("nvnCommandBufferDrawElements");
    const auto draw_args = [&] {
        ctx.x[0] = kCommandBuffer;
        ctx.x[1] = 4;
        ctx.x[2] = 1;
        ctx.x[3] = 36;
        ctx.x[4] = 0x7000800000;
    };
    const double direct = best_ns_per_call(1000000, [&](uint64_t) {
        draw_args();
        nx::fixture::call_indirect(&ctx, draw_stub, kReturn);
    });
    const double converted = best_ns_per_call(1000000, [&](uint64_t) {
        draw_args();
        nx::nvn::call_host_with_cpu_struct(&ctx, &nx::nvn::CommandBufferDrawElements);
    });
    report("direct DrawElements through the bridge", direct, "the converted call", converted);
    return 0;
}
