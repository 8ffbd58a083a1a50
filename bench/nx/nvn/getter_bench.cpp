// Cost of the guest driver's getters, each against a baseline measured in the
// same run: the state-object getter call natively (mode 1) and verified
// (mode 2) against the guest getter through call_guest_u64; and a driver
// resolution served by the per-thread cache against one that takes the
// table's mutex (two names sharing a cache slot, resolved in turn).
#include "guest/guest_driver.h"
#include "nx/core/guest_context.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/driver_proc.h"
#include "nx/nvn/entry/graphics_bridge.h"
#include "nx/nvn/entry/graphics_thread_state.h"
#include "nx/nvn/entry/native_getters.h"
#include "nx/nvn/entry/state_getters.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

namespace {

// The program times one route through the getters or the resolver at a time and sets it beside a
// slower route timed the same way. main first gives the thread a bridged context and a CPU copied
// from it, since every timed call takes that CPU. Each lambda then makes kCalls calls and adds the
// results to one sink, best_ns_per_call turns the fastest of five runs into nanoseconds per call,
// and report prints the ratio. The two driver names are resolved once before their loops, so
// first-time resolution stays out of the figures.
constexpr uint64_t kCalls = 2'000'000;
constexpr uint64_t kDepthFunc = 0x7005426540; // kind 13

// The factor is worked out on the first call and kept. A counter running at 10 MHz, for example,
// gives 100 ns per count.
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

// The body has to make exactly kCalls calls itself, because the elapsed time is divided by that
// constant. Taking the minimum drops rounds slowed by cold caches or by other work on the machine.
template <typename Body> double best_ns_per_call(Body body) {
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const double start = now_ns();
        body();
        best = std::min(best, (now_ns() - start) / kCalls);
    }
    return best;
}

void report(const char* what, double measured, const char* against, double baseline) {
    std::printf("%s: %.2fx %s (%.2f ns vs %.2f ns per call)\n", what, measured / baseline, against,
                measured, baseline);
}

} // namespace

int main() {
    // Host code runs as inside a converted call, as the state binds do.
    alignas(16) static nx::GuestContext ctx{};
    // The thread state keeps this pointer, so ctx is static and outlives every call made below.
    nx::nvn::graphics_thread_state().bridged_context = &ctx;
    nx::CPU cpu{};
    nx::nvn::guest_context_to_cpu(&ctx, cpu);

    // As little-endian 32-bit words the bytes read 0x1273 and 0x2345.
    alignas(8) static uint8_t state[8] = {0x73, 0x12, 0, 0, 0x45, 0x23, 0, 0};
    const uint64_t object = reinterpret_cast<uintptr_t>(state);
    uint64_t sink = 0;

    const double guest = best_ns_per_call([&] {
        for (uint64_t i = 0; i < kCalls; ++i)
            sink += nx::nvn::call_guest_u64(cpu, kDepthFunc, {object});
    });
    const uint64_t arguments[1] = {object};
    const double mode1 = best_ns_per_call([&] {
        for (uint64_t i = 0; i < kCalls; ++i) {
            uint64_t result = 0;
            nx::nvn::native_packed_state_getter(&cpu, 13, kDepthFunc, arguments, 1, false, &result);
            sink += result;
        }
    });
    const double mode2 = best_ns_per_call([&] {
        for (uint64_t i = 0; i < kCalls; ++i) {
            uint64_t result = 0;
            nx::nvn::native_packed_state_getter(&cpu, 13, kDepthFunc, arguments, 1, true, &result);
            sink += result;
        }
    });
    // No mode is passed here, so the loop times whichever route call_state_getter picks for
    // itself.
    const double state_call = best_ns_per_call([&] {
        for (uint64_t i = 0; i < kCalls; ++i)
            sink += nx::nvn::call_state_getter(cpu, 13, kDepthFunc, {object});
    });

    const char* flags = "nvnTextureBuilderGetFlags";
    const char* depth_stencil = "nvnTextureBuilderGetDepthStencilMode"; // same cache slot
    nx::nvn::resolve_driver_proc(cpu, flags);
    nx::nvn::resolve_driver_proc(cpu, depth_stencil);
    const double hit = best_ns_per_call([&] {
        for (uint64_t i = 0; i < kCalls; ++i) sink += nx::nvn::resolve_driver_proc(cpu, flags);
    });
    // Even i resolves depth_stencil and odd i resolves flags, so each call displaces the name that
    // the next one asks for.
    const double locked = best_ns_per_call([&] {
        for (uint64_t i = 0; i < kCalls; ++i)
            sink += nx::nvn::resolve_driver_proc(cpu, (i & 1) ? flags : depth_stencil);
    });

    report("state getter, native (mode 1)", mode1, "the guest getter through call_guest_u64",
           guest);
    report("state getter, verified (mode 2)", mode2, "the guest getter through call_guest_u64",
           guest);
    report("call_state_getter as switched", state_call, "the guest getter through call_guest_u64",
           guest);
    report("driver resolution, cache hit", hit, "the table under its mutex", locked);
    std::printf("(%llu calls per run, best of 5; aim for mode 1: 0.2x or less)\n",
                static_cast<unsigned long long>(kCalls));
    // Letting the exit code depend on sink keeps the summed results in use, so the timed loops
    // can't be optimised away.
    return sink == 0 ? 1 : 0;
}
