// The sample's presentation: a 1280x720 RGBA8 window texture in a memory
// pool of its own, an NVN window over it, and frames submitted (the frame's
// list again, guest/sample_frame.cpp), acquired and presented until the
// sample's logic has run its ticks: 60, or NX_SAMPLE_TICKS. Each pass takes
// the shape of the game's main loop before its frame update, through the same
// host side: its message poll (the sample has no messages, so the pass may
// claim a live-resolution request), the frame time from the system tick
// stored where the gates read it and fed to the game-tick clock, and the
// input mode reported to the platform. Then its logic runs
// behind the gates: a counter that steps on ticks, a step held at its entry
// between ticks, and a distance of 1.0 per 30 Hz frame scaled by the frame
// time. Where the renderer tour is linked (guest/renderer_tour.h), its set-up
// runs before the first frame and one of its frames before every present.
// Where the fake game's options page is linked (guest/options_fake_showing.h,
// as in the program), each pass runs its page task after the logic, and the
// loop goes on while the page asks for presents; the fake game's pointer menus
// (guest/options_fake_menus.h) likewise, and so does the fake game's title
// sequence, one frame of its title task a pass (guest/sample_title.h). With
// their switches set, the fake game's character model (guest/sample_mirror.h)
// and puzzle object (guest/sample_puzzle.h) run their pass before the frame
// is submitted; after the frame, the fake game's background instances draw
// (guest/sample_instances.h). With NX_SAMPLE_ACTOR (guest/sample_actor.h)
// each pass also steps and draws the sample's characters through the game's
// functions. With NX_SAMPLE_LIVE_RESOLUTION the resize
// handling is the game's renderer's (guest/sample_live_resolution.h) and each
// pass draws its main target into the window texture.
#include "guest/guest_functions.h"
#include "guest/options_fake_menus.h"
#include "guest/options_fake_showing.h"
#include "guest/renderer_tour.h"
#include "guest/sample_actor.h"
#include "guest/sample_dev_start.h"
#include "guest/sample_instances.h"
#include "guest/sample_live_resolution.h"
#include "guest/sample_mirror.h"
#include "guest/sample_nvn.h"
#include "guest/sample_puzzle.h"
#include "guest/sample_title.h"
#include "nx/core/address_space.h"
#include "nx/core/env_switch.h"
#include "nx/core/system_tick.h"
#include "nx/pace/clock.h"
#include "nx/pace/gates.h"
#include "nx/pace/main_loop.h"

#include "nx/core/console.h"
#include <bit>
#include <cstdio>
#include <cstring>

namespace {

using nx::GuestContext;

constexpr uint64_t kPresentEntry = 0x7000000F00;
constexpr uint64_t kHeldStep = 0x7000000F80;
constexpr uint64_t kNoResize = 0x7000000FA0;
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

// The game's constant the frame time is divided by: system ticks of 1/1,000
// per second, in its data where the game keeps it.
using nx::pace::kTicksPerSecondConstant;
constexpr float kThousandthTicksPerSecond = 19200.0f;
constexpr uint32_t kDistanceStep = 0x3f800000; // 1.0 per 30 Hz frame

// The sample's logic, as its gated guest functions leave it.
struct Logic {
    uint32_t counter = 0;    // steps on ticks only
    uint32_t held_steps = 0; // bodies of the held step that ran
    float distance = 0.0f;
};
Logic logic;

// switch NX_SAMPLE_PASSES [off]: Present: the built-in sample prints a line per pass of its loop:
// the frame time's bits, the presentation flag, the tick-due flag, the tick, the pacing word and
// its logic's counter, held steps and distance.
bool pass_lines() {
    static const bool on = nx::env::present("NX_SAMPLE_PASSES");
    return on;
}

// switch NX_SAMPLE_TICKS [60]: the built-in sample's logic ticks to run, a decimal number from 1
// (60 when not a number); read once.
uint64_t sample_ticks() {
    static const uint64_t ticks =
        static_cast<uint64_t>(nx::env::decimal("NX_SAMPLE_TICKS", 60, 1, int64_t{1} << 40));
    return ticks;
}

// switch NX_SAMPLE_DEV_START [off]: Present: the built-in sample walks the fake game's title, scene
// manager and story sequence each pass, through the developer start's islands (a start asked for
// with --dev-level runs to its destination); read once.
bool dev_start_walk() {
    static const bool on = nx::env::present("NX_SAMPLE_DEV_START");
    return on;
}

// switch NX_SAMPLE_FRAME_RATE [off]: passes a second, a decimal number up to 1000 (0, or not a
// number, leaves it off): the built-in sample takes 1/N s as each pass's frame time instead of
// the time its clock measured between passes, so its 30 Hz logic and what is smoothed between
// ticks advance the same however loaded the machine is; read once.
uint64_t fixed_frame_ticks() {
    static const uint64_t ticks = [] {
        const int64_t rate = nx::env::decimal("NX_SAMPLE_FRAME_RATE", 0, 0, 1000);
        return rate > 0 ? nx::kSystemTickFrequency / static_cast<uint64_t>(rate) : 0;
    }();
    return ticks;
}

bool linked(uint64_t address) {
    nx::GuestFunction function = nullptr;
    return nx::lookup_guest_function(address, &function) != 0;
}

template <typename T> T& at(uint64_t address) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

// A step of logic held to ticks at its entry: on an in-between frame it
// returns at once with X0 = 1, as the game's held functions do.
void held_step(GuestContext* ctx) {
    if (nx::pace::entry_held()) {
        ctx->x[0] = 1;
        return;
    }
    ++logic.held_steps;
    ctx->x[0] = 0;
}

// The sample has no render targets to rebuild: a claimed request finds no
// renderer it knows and is rejected, and what the game would call for it
// answers nothing. Every function of the resize handling is this one.
void no_resize(GuestContext* ctx) {
    ctx->x[0] = 0;
}
constexpr nx::pace::MainLoopFunctions kSampleResize{kNoResize, kNoResize, kNoResize, kNoResize};

// The frame object the game's frame time lives in, so that the host side
// stores it where the gates read it.
constexpr uint64_t kFrameObject = nx::pace::kGameFrameTime - 8;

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

    const bool tour = linked(nx::tour::kTourFrame);
    if (tour) {
        nx::fixture::call_indirect(ctx, nx::tour::kTourSetup, kPresentEntry + 0x50);
        failures += ctx->x[0];
    }
    const uint64_t acquire = c.proc("nvnWindowAcquireTexture");
    const uint64_t present = c.proc("nvnQueuePresentTexture");
    const uint64_t run_ticks = sample_ticks();
    at<float>(kTicksPerSecondConstant) = kThousandthTicksPerSecond;
    if (!nx::commit_guest_range(nx::pace::kFrameObjectPointer & ~0xFFFFull, 0x10000))
        ++failures;
    else
        at<uint64_t>(nx::pace::kFrameObjectPointer) = kFrameObject;
    uint64_t presents = 0, ticks = 0;
    uint64_t last = nx::read_system_tick();
    // Its first pass tells whether the page is to be shown at all.
    bool page_showing = linked(nx::options::fake::kSamplePcPage);
    bool menus_showing = linked(nx::options::fake::kSampleMenus);
    // So does the title sequence's whether it plays.
    bool title_playing = linked(nx::sample::kSampleTitle);
    const bool instances = linked(nx::sample::kSampleInstances);
    const bool mirror = nx::sample::mirror_sample_on();
    const bool puzzle = nx::sample::puzzle_sample_on();
    const bool actor = nx::sample::sample_actor_on();
    const bool live_resolution = nx::sample::live_resolution_asked();
    while (ticks < run_ticks || page_showing || menus_showing || title_playing) {
        const uint32_t handled = nx::pace::main_loop_messages(
            ctx, false, {}, nullptr,
            live_resolution ? nx::sample::kLiveResolutionResize : kSampleResize);
        const uint32_t claimed = handled == nx::pace::kMessageLiveResolution ? 1 : 0;
        const uint64_t step = fixed_frame_ticks();
        const uint64_t now = step != 0 ? last + step : nx::read_system_tick();
        const uint32_t dt_bits = nx::pace::main_loop_frame_time(now, last);
        last = now;
        const uint32_t mode = nx::pace::report_main_loop_input_mode();
        const uint32_t due = nx::pace::tick_due();
        ticks += due;

        logic.counter += nx::pace::tick_frame() ? 1 : 0;
        nx::fixture::call_indirect(ctx, kHeldStep, kPresentEntry + 0x58);
        logic.distance += std::bit_cast<float>(nx::pace::frame_scaled_step(kDistanceStep));
        if (pass_lines()) {
            const nx::pace::PacingWord word = nx::pace::pacing_word();
            nx::print(stdout,
                      "Sample pass %llu: dt=0x%08x flag=%d due=%u tick=%u word=0x%016llx "
                      "counter=%u held=%u distance=0x%08x claim=%u mode=%u\n",
                      static_cast<unsigned long long>(presents + 1), dt_bits,
                      nx::pace::presentation_flag(), due, nx::pace::pacing_tick(word),
                      static_cast<unsigned long long>(word), logic.counter, logic.held_steps,
                      std::bit_cast<uint32_t>(logic.distance), claimed, mode);
        }

        if (title_playing) {
            nx::fixture::call_indirect(ctx, nx::sample::kSampleTitle, kPresentEntry + 0x64);
            title_playing = ctx->x[0] != 0;
        }
        if (page_showing) {
            nx::fixture::call_indirect(ctx, nx::options::fake::kSamplePcPage, kPresentEntry + 0x5c);
            page_showing = ctx->x[0] != 0;
        }
        if (menus_showing) {
            nx::fixture::call_indirect(ctx, nx::options::fake::kSampleMenus, kPresentEntry + 0x5e);
            menus_showing = ctx->x[0] != 0;
        }

        if (dev_start_walk())
            nx::fixture::call_indirect(ctx, nx::sample::kSampleDevStart, kPresentEntry + 0x5e);

        if (mirror)
            nx::fixture::call_indirect(ctx, nx::sample::kSampleMirror, kPresentEntry + 0x64);
        if (puzzle)
            nx::fixture::call_indirect(ctx, nx::sample::kSamplePuzzle, kPresentEntry + 0x68);
        if (actor) {
            nx::fixture::call_indirect(ctx, nx::sample::kSampleActor, kPresentEntry + 0x68);
            failures += ctx->x[0];
        }

        nx::fixture::call_indirect(ctx, kFrameSubmit, kPresentEntry + 0x60);
        if (instances)
            nx::fixture::call_indirect(ctx, nx::sample::kSampleInstances, kPresentEntry + 0x64);
        if (tour) nx::fixture::call_indirect(ctx, nx::tour::kTourFrame, kPresentEntry + 0x70);
        if (live_resolution) {
            nx::fixture::call_indirect(ctx, nx::sample::kLiveResolutionPass, kPresentEntry + 0x74);
            failures += ctx->x[0];
        }
        at<int32_t>(kIndex) = -1;
        c.call_at(acquire, {kWindow, 0, kIndex});
        c.call_at(present, {kQueue, kWindow, static_cast<uint64_t>(at<int32_t>(kIndex))});
        ++presents;
    }
    nx::print(stdout, "Sample present: %llu presents, %llu ticks\n",
              static_cast<unsigned long long>(presents), static_cast<unsigned long long>(ticks));
    std::fflush(stdout);
    ctx->x[30] = saved_lr;
    ctx->x[0] = failures;
}

const nx::fixture::GuestFunctions present_functions{
    {kPresentEntry, &present_entry}, {kHeldStep, &held_step}, {kNoResize, &no_resize}};

} // namespace
