// Cost of the render packet walk: a million packets of a plain handler the
// walk calls directly against the same handler reached through the
// dispatcher; the indexed draw packet's replacement against the game's
// handler and its front-end path; and the walk with its census off against
// the bare loop without the census step. Ratios first.
#include "bench/bench_clock.h"
#include "guest/engine_tables.h"
#include "guest/guest_functions.h"
#include "nx/core/dispatch.h"
#include "nx/fast/front_end.h"
#include "nx/fast/packet_handlers.h"
#include "nx/fast/puzzle_objects.h"
#include "nx/fast/render_packets.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/engine_packets.h"
#include "nx/nvn/entry/entry_registry.h"
#include "tests/support/fixed_guest_pages.h"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

using namespace nx;
using nx::test::load;
using nx::test::store;

constexpr uint64_t kPackets = 1'000'000;
constexpr uint64_t kDraws = 100'000;
constexpr uint64_t kPlainHandler = 0x70002fb210;
// The same no-op handler, in the same translated form (its entry-trace check,
// then the cursor step), at an address the walk does not know.
constexpr uint64_t kUnknownHandler = 0x7000420000;
// The no-op without the entry-trace check, at another unknown address: the
// baseline this benchmark first measured against, kept for comparison.
constexpr uint64_t kUntracedHandler = 0x7000420010;

void unknown_handler(GuestContext* ctx) {
    fixture::trace_entry(ctx, kUnknownHandler);
    ctx->x[8] = load<uint64_t>(ctx->x[0] + fast::kStateCursor) + 16;
    store<uint64_t>(ctx->x[0] + fast::kStateCursor, ctx->x[8]);
}
void untraced_handler(GuestContext* ctx) {
    const uint64_t cursor = load<uint64_t>(ctx->x[0] + fast::kStateCursor) + 16;
    store<uint64_t>(ctx->x[0] + fast::kStateCursor, cursor);
    ctx->x[8] = cursor;
}
const fixture::GuestFunctions functions{{kUnknownHandler, &unknown_handler},
                                        {kUntracedHandler, &untraced_handler}};

uint64_t list_of(uint64_t at, uint64_t handler, uint64_t count) {
    for (uint64_t k = 0; k < count; ++k) {
        store<uint64_t>(at + 16 * k, handler);
        store<uint64_t>(at + 16 * k + 8, k);
    }
    store<uint64_t>(at + 16 * count, 0);
    return at;
}

// Known no-op handlers in turn, as a real list mixes packet kinds: two the
// walk calls plainly and two it calls with the branch target field set.
constexpr uint64_t kMixedHandlers[4] = {kPlainHandler, 0x70002fb3e0, 0x70002fb3a0, 0x70002fc220};

uint64_t mixed_list_of(uint64_t at, uint64_t count) {
    for (uint64_t k = 0; k < count; ++k) {
        store<uint64_t>(at + 16 * k, kMixedHandlers[k % 4]);
        store<uint64_t>(at + 16 * k + 8, k);
    }
    store<uint64_t>(at + 16 * count, 0);
    return at;
}

void walk(uint64_t list, uint64_t stack_top) {
    GuestContext ctx{};
    ctx.x[0] = list;
    ctx.x[30] = 0x70002e0000;
    ctx.sp = stack_top;
    fast::execute_render_packets(&ctx);
}

// The walk's loop as it would be without the census step: the same frame,
// the same slot table of direct calls, the same direct call.
struct Rows {
    static constexpr uint64_t kStart = 0x70002fb200, kSlots = (0x70002fc4d0 - kStart) / 16;
    struct Direct {
        GuestFunction function;
        bool sets_pc;
    } direct[kSlots] = {};
    explicit Rows(uint32_t flags) {
        for (const fast::PacketHandlerRow& row : fast::kPacketHandlerTable) {
            if ((flags & (1u << row.flag_bit)) == 0) continue;
            GuestFunction f = row.replacement;
            if (!f && !lookup_guest_function(row.handler, &f)) f = nullptr;
            direct[std::rotr(row.handler - kStart, 4)] = {f, row.flag_bit == 1};
        }
    }
};

void bare_walk(const Rows& rows, uint64_t list, uint64_t stack_top) {
    GuestContext ctx{};
    const uint64_t sp = stack_top;
    store<uint64_t>(sp - 32, list);
    for (;;) {
        const uint64_t h = load<uint64_t>(load<uint64_t>(sp - 32));
        if (h == 0) break;
        ctx.x[0] = sp - 40;
        ctx.x[8] = h;
        ctx.x[29] = sp - 16;
        ctx.x[30] = fast::kRenderPacketWalkReturn;
        ctx.sp = sp - 48;
        const uint64_t slot = std::rotr(h - Rows::kStart, 4);
        const Rows::Direct* d = slot < Rows::kSlots ? &rows.direct[slot] : nullptr;
        if (d && d->function) {
            if (d->sets_pc) ctx.pc = h;
            d->function(&ctx);
        } else {
            ctx.pc = h;
            dispatch(&ctx);
        }
    }
    ctx.sp = sp;
}

} // namespace

int main() {
    test::FixedGuestPages globals(0x7000cc0000, 0x10000), tables(0x70007f0000, 0x10000);
    void* memory = VirtualAlloc(nullptr, 112u << 20, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!globals.ok() || !tables.ok() || !memory) {
        std::fprintf(stderr, "the guest pages could not be mapped\n");
        return 1;
    }
    const uint64_t base = reinterpret_cast<uint64_t>(memory);
    const uint64_t plain = base, unknown = base + (20u << 20), untraced = base + (64u << 20);
    const uint64_t world = base + (44u << 20), stack_top = base + (63u << 20);
    list_of(plain, kPlainHandler, kPackets);
    list_of(unknown, kUnknownHandler, kPackets);
    list_of(untraced, kUntracedHandler, kPackets);
    const uint64_t mixed = mixed_list_of(base + (84u << 20), kPackets);

    // The engine as the draw packet reads it.
    const uint64_t singleton = world, context = world + 0x8000, packet = world + 0x9000;
    const uint64_t state = world + 0x9100, variable = 0x7000ccfa00;
    fixture::write_engine_tables();
    store<uint64_t>(fast::kEngineSingletonPointer, singleton);
    store<uint64_t>(singleton + fast::kSingletonContext, context);
    store<uint64_t>(fast::kSlotDrawElementsBaseVertex, variable);
    store<uint64_t>(variable, nvn::graphics_proc_address("nvnCommandBufferDrawElementsBaseVertex"));
    const uint64_t cb = 0x1100000000;
    nvn::initialize_command_buffer(cb);
    store<uint64_t>(context + fast::kContextCommandBuffer, cb);
    store<uint64_t>(packet, fast::kIndexedDrawHandler);
    store<uint32_t>(packet + 8, 1);
    store<uint32_t>(packet + 12, 4);
    store<uint64_t>(packet + 16, 0x5000);
    store<uint64_t>(packet + 24, 0);
    store<uint32_t>(packet + 32, 36);
    store<int32_t>(packet + 36, 0);
    GuestFunction translated_draw = nullptr;
    const Rows rows(fast::render_packet_switches().flags);
    if (!lookup_guest_function(fast::kIndexedDrawHandler, &translated_draw)) {
        std::fprintf(stderr, "the handlers' translations are missing\n");
        return 1;
    }
    // One context for all the draws of a run, as a walk hands its thread's
    // context to every handler: the fields the walk sets are set again per
    // draw. Zeroing a fresh 1 KiB context per draw cost about 48 ns, more than
    // the draw's own difference, on both sides alike; that figure is kept
    // (fresh context) beside the one that compares the draws.
    const auto draws = [&](GuestFunction f) {
        GuestContext ctx{};
        nvn::begin_recording(cb);
        for (uint64_t k = 0; k < kDraws; ++k) {
            store<uint64_t>(state + fast::kStateCursor, packet);
            ctx.x[0] = state;
            ctx.x[30] = fast::kRenderPacketWalkReturn;
            ctx.sp = stack_top;
            f(&ctx);
        }
        nvn::end_recording(cb, 0);
    };
    const auto draws_fresh = [&](GuestFunction f) {
        nvn::begin_recording(cb);
        for (uint64_t k = 0; k < kDraws; ++k) {
            GuestContext ctx{};
            store<uint64_t>(state + fast::kStateCursor, packet);
            ctx.x[0] = state;
            ctx.x[30] = fast::kRenderPacketWalkReturn;
            ctx.sp = stack_top;
            f(&ctx);
        }
        nvn::end_recording(cb, 0);
    };

    // The parts both draw paths share, timed alone: the record operation with
    // the packet's converted arguments, and the translation of the engine's
    // step before each draw.
    GuestFunction draw_step = nullptr;
    if (!lookup_guest_function(fast::kDrawStep, &draw_step)) {
        std::fprintf(stderr, "the engine step's translation is missing\n");
        return 1;
    }
    const nvn::EngineIndexedDraw recorded{0x5000, load<uint32_t>(fast::kDrawModeTable + 4 * 4),
                                          load<uint32_t>(fast::kIndexTypeTable + 4 * 1), 36, 0};
    const auto records = [&] {
        nvn::begin_recording(cb);
        for (uint64_t k = 0; k < kDraws; ++k) nvn::engine_indexed_draw(cb, &recorded, false);
        nvn::end_recording(cb, 0);
    };
    const auto steps = [&] {
        GuestContext ctx{};
        for (uint64_t k = 0; k < kDraws; ++k) {
            ctx.x[30] = fast::kIndexedStepReturn;
            draw_step(&ctx);
        }
    };
    double record_alone = 1e300, step_alone = 1e300;
    double direct = 1e300, dispatched = 1e300, dispatched_untraced = 1e300, native = 1e300,
           game = 1e300, walked = 1e300, bare = 1e300, game_code = 1e300, native_fresh = 1e300,
           game_fresh = 1e300, direct_mixed = 1e300;
    // The rounds of all paths alternate, so a stretch of load reaches them alike.
    // A walk is timed twice and counts its better run: its 16 MB list may
    // have left the cache for the round's other work, which would otherwise
    // count against whichever walk follows that work.
    for (int round = 0; round < 15; ++round) {
        direct = std::min(direct, bench::best_ns(
                                      kPackets, [&] { walk(plain, stack_top); }, 2));
        direct_mixed = std::min(direct_mixed, bench::best_ns(
                                                  kPackets, [&] { walk(mixed, stack_top); }, 2));
        dispatched = std::min(dispatched, bench::best_ns(
                                              kPackets, [&] { walk(unknown, stack_top); }, 2));
        dispatched_untraced =
            std::min(dispatched_untraced, bench::best_ns(
                                              kPackets, [&] { walk(untraced, stack_top); }, 2));
        native =
            std::min(native, bench::best_ns(
                                 kDraws, [&] { draws(&fast::engine_indexed_draw_packet); }, 1));
        record_alone = std::min(record_alone, bench::best_ns(kDraws, records, 1));
        step_alone = std::min(step_alone, bench::best_ns(kDraws, steps, 1));
        game = std::min(game, bench::best_ns(
                                  kDraws, [&] { draws(translated_draw); }, 1));
        native_fresh = std::min(
            native_fresh, bench::best_ns(
                              kDraws, [&] { draws_fresh(&fast::engine_indexed_draw_packet); }, 1));
        game_fresh = std::min(game_fresh, bench::best_ns(
                                              kDraws, [&] { draws_fresh(translated_draw); }, 1));
        // The handler with the front end running the game's own code too (the
        // dispatcher, the bridge and the host entry for its NVN call): the
        // mode is read per thread, so a thread of its own after this one read
        // its mode.
        SetEnvironmentVariableA("VORELIN_VULKAN_ENGINE_FRONT_END", "0");
        std::thread([&] {
            game_code = std::min(game_code, bench::best_ns(
                                                kDraws, [&] { draws(translated_draw); }, 1));
        }).join();
        // The census pair alternates run by run, as the two differ by one
        // test at most.
        const bench::BaselinePair census_pair = bench::best_of_alternating(
            2, 1, [&] { bare_walk(rows, plain, stack_top); }, [&] { walk(plain, stack_top); });
        bare = std::min(bare, census_pair.baseline_ns / kPackets);
        walked = std::min(walked, census_pair.subject_ns / kPackets);
    }
    std::printf("packet walk, fast dispatch / dispatcher: %.3f (%.1f ns / %.1f ns per packet, aim "
                "<= 0.6)\n",
                direct / dispatched, direct, dispatched);
    std::printf("packet walk, fast dispatch / dispatcher with a handler lacking the entry-trace "
                "check: %.3f (%.1f ns / %.1f ns per packet)\n",
                direct / dispatched_untraced, direct, dispatched_untraced);
    std::printf("packet walk, fast dispatch, four known handlers in turn: %.1f ns per packet\n",
                direct_mixed);
    std::printf("indexed draw packet, native / translated handler: %.3f (%.1f ns / %.1f ns, aim "
                "<= 0.4)\n",
                native / game, native, game);
    std::printf("indexed draw packet, shared parts alone: the record operation %.1f ns, the "
                "engine step's translation %.1f ns; beyond them native %.1f ns, translated %.1f "
                "ns\n",
                record_alone, step_alone, native - record_alone - step_alone,
                game - record_alone - step_alone);
    std::printf("indexed draw packet, native / translated handler, a fresh context per draw: "
                "%.3f (%.1f ns / %.1f ns)\n",
                native_fresh / game_fresh, native_fresh, game_fresh);
    std::printf("indexed draw packet, native / the game's own code throughout: %.3f (%.1f ns / "
                "%.1f ns)\n",
                native / game_code, native, game_code);
    std::printf("packet walk, census off / no census step: %.3f (%.2f ns / %.2f ns per packet, "
                "aim <= 1.02)\n",
                walked / bare, walked, bare);
    return 0;
}
