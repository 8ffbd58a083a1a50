// The sample's presentation: a 1280x720 RGBA8 window texture in a memory
// pool of its own, an NVN window over it, and frames submitted (the frame's
// list again, guest/sample_frame.cpp), acquired and presented until the
// sample's logic has run its ticks: 60, or NX_SAMPLE_TICKS. The logic runs
// at 30 Hz as the game's does: while presentation runs above 30 Hz, a frame
// is a logic tick only once the frame time accumulated since the last tick
// reaches 1/30 s; otherwise every frame is a tick. Where the renderer tour is
// linked (guest/renderer_tour.h), its set-up runs before the first frame and
// one of its frames before every present.
#include "guest/guest_functions.h"
#include "guest/renderer_tour.h"
#include "guest/sample_nvn.h"
#include "nx/core/env_switch.h"
#include "nx/core/system_tick.h"
#include "nx/nvn/queue/present_pacing.h"

#include <cstdio>
#include <cstring>

namespace {

using nx::GuestContext;

constexpr uint64_t kPresentEntry = 0x7000000F00;
using nx::sample::kFrameSubmit;
using nx::sample::kQueue;
using nx::sample::kWindowTexture;
using nx::sample::NvnCaller;

// Scratch memory in the heap, clear of the other samples'; the texture's
// storage is the heap's upper part.
using nx::sample::kHeap;
constexpr uint64_t kNames = kHeap + 0x2E0000;
constexpr uint64_t kPoolBuilder = kHeap + 0x2E1000;
constexpr uint64_t kPool = kHeap + 0x2E2000;
constexpr uint64_t kTextureBuilder = kHeap + 0x2E3000;
constexpr uint64_t kWindowBuilder = kHeap + 0x2E4000;
constexpr uint64_t kWindowTextures = kHeap + 0x2E4100;
constexpr uint64_t kWindow = kHeap + 0x2E5000;
constexpr uint64_t kIndex = kHeap + 0x2E6000;
constexpr uint64_t kStorage = kHeap + 0x400000;
constexpr uint64_t kStorageSize = 0x400000; // 1280 x 720 x 4 rounded up

constexpr uint64_t kTickLength = nx::kSystemTickFrequency / 30; // one 30 Hz logic tick

// switch NX_SAMPLE_TICKS [60]: the built-in sample's logic ticks to run, a decimal number from 1
// (60 when not a number); read once.
uint64_t sample_ticks() {
    static const uint64_t ticks =
        static_cast<uint64_t>(nx::env::decimal("NX_SAMPLE_TICKS", 60, 1, int64_t{1} << 40));
    return ticks;
}

bool tour_linked() {
    nx::GuestFunction function = nullptr;
    return nx::lookup_guest_function(nx::tour::kTourFrame, &function) != 0;
}

template <typename T> T& at(uint64_t address) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

// X0 in: 0 makes the pool, the window texture and the window (before the
// frame is recorded, so that its clear has its target), 1 presents. X0 out:
// the failures.
void present_entry(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    const bool setup = ctx->x[0] == 0;
    uint64_t failures = 0;
    NvnCaller c(ctx, kNames, 0x1000, kPresentEntry);

    if (setup) {
        // The pool and the texture, in the stand-in driver's builder layouts.
        std::memset(&at<uint8_t>(kPoolBuilder), 0, 64);
        at<uint64_t>(kPoolBuilder + 16) = kStorage;
        at<uint64_t>(kPoolBuilder + 24) = kStorageSize;
        at<uint32_t>(kPoolBuilder + 32) = 0x9; // CPU uncached, GPU cached
        if (c.call("nvnMemoryPoolInitialize", {kPool, kPoolBuilder}) != 1) ++failures;
        std::memset(&at<uint8_t>(kTextureBuilder), 0, 104);
        at<uint64_t>(kTextureBuilder + 16) = kPool;
        at<uint64_t>(kTextureBuilder + 24) = 0;
        at<uint32_t>(kTextureBuilder + 32) = 0x15; // display, compressible, render target
        at<uint32_t>(kTextureBuilder + 36) = 1;    // 2D
        at<uint32_t>(kTextureBuilder + 40) = 1280;
        at<uint32_t>(kTextureBuilder + 44) = 720;
        at<uint32_t>(kTextureBuilder + 48) = 1;
        at<uint32_t>(kTextureBuilder + 52) = 1;
        at<uint32_t>(kTextureBuilder + 56) = 37; // RGBA8
        at<uint32_t>(kTextureBuilder + 60) = 1;
        for (uint32_t i = 0; i < 4; ++i) at<uint32_t>(kTextureBuilder + 64 + 4 * i) = 2 + i;
        if (c.call("nvnTextureInitialize", {kWindowTexture, kTextureBuilder}) != 1) ++failures;

        // One texture, one active, interval 1.
        std::memset(&at<uint8_t>(kWindowBuilder), 0, 48);
        at<int32_t>(kWindowBuilder + 16) = 1;
        at<int32_t>(kWindowBuilder + 20) = 1;
        at<uint64_t>(kWindowBuilder + 24) = kWindowTextures;
        at<uint64_t>(kWindowTextures) = kWindowTexture;
        if (c.call("nvnWindowInitialize", {kWindow, kWindowBuilder}) != 1) ++failures;
        ctx->x[30] = saved_lr;
        ctx->x[0] = failures;
        return;
    }

    const bool tour = tour_linked();
    if (tour) {
        nx::fixture::call_indirect(ctx, nx::tour::kTourSetup, kPresentEntry + 0x50);
        failures += ctx->x[0];
    }
    const uint64_t acquire = c.proc("nvnWindowAcquireTexture");
    const uint64_t present = c.proc("nvnQueuePresentTexture");
    const uint64_t run_ticks = sample_ticks();
    uint64_t presents = 0, ticks = 0, accumulated = 0;
    uint64_t last = nx::read_system_tick();
    while (ticks < run_ticks) {
        nx::fixture::call_indirect(ctx, kFrameSubmit, kPresentEntry + 0x60);
        if (tour) nx::fixture::call_indirect(ctx, nx::tour::kTourFrame, kPresentEntry + 0x70);
        at<int32_t>(kIndex) = -1;
        c.call_at(acquire, {kWindow, 0, kIndex});
        c.call_at(present, {kQueue, kWindow, static_cast<uint64_t>(at<int32_t>(kIndex))});
        ++presents;
        const uint64_t now = nx::read_system_tick();
        accumulated += now - last;
        last = now;
        if (!nx::nvn::is_high_frame_rate_presentation()) {
            ++ticks;
            accumulated = 0;
        } else if (accumulated >= kTickLength) {
            ++ticks;
            accumulated -= kTickLength;
            // A long stall counts as one tick, as the game's logic does.
            if (accumulated >= kTickLength) accumulated = 0;
        }
    }
    std::printf("Sample present: %llu presents, %llu ticks\n",
                static_cast<unsigned long long>(presents), static_cast<unsigned long long>(ticks));
    std::fflush(stdout);
    ctx->x[30] = saved_lr;
    ctx->x[0] = failures;
}

const nx::fixture::GuestFunctions present_functions{{kPresentEntry, &present_entry}};

} // namespace
