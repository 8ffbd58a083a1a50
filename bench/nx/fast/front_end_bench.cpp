// Cost of one engine indexed draw and of one polygon state (its seven NVN
// calls): the host replacement recording its typed packets against the game's
// own code in the same run (the dispatcher, the graphics bridge and the host
// entries), ratio first, with the allocations each makes per call counted by
// a replaced operator new.
#include "bench/bench_clock.h"
#include "guest/guest_functions.h"
#include "nx/core/dispatch.h"
#include "nx/fast/front_end.h"
#include "nx/fast/front_end_binding.h"
#include "nx/fast/front_end_frames.h"
#include "nx/fast/known_frame.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/engine_packets.h"
#include "nx/nvn/cmd/record.h"
#include "nx/nvn/entry/driver_proc.h"
#include "nx/nvn/entry/entry_checks.h"
#include "nx/nvn/entry/entry_registry.h"
#include "tests/support/fixed_guest_pages.h"
#include "tests/support/heap_count.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

using namespace nx;
using nx::test::store;

constexpr uint64_t kCalls = 100'000;
// The best of many rounds: a loaded machine stretches some of them.
constexpr uint64_t kRounds = 15;
constexpr uint64_t kSlotPage = 0x7000ccf000;
constexpr uint64_t kVariable = 0x7000ccfa00;

struct alignas(16) Arena {
    uint8_t bytes[0x2000] = {};
    uint64_t at(uint64_t offset) const { return reinterpret_cast<uint64_t>(bytes) + offset; }
};

struct Figures {
    double ns;
    double allocations;
};

// One round: a fresh recording of kCalls draws, timed without its begin and
// end; the list's own growth is among the allocations counted. Each path
// keeps its best round; the rounds of all paths alternate, so a stretch of
// load on a shared machine reaches them alike.
// The steps that record nothing leave the recording alone: an empty list would
// size the next path's reservation at nothing.
// In the program a call arrives on the thread's live context, so each round
// makes its context once and a call sets only what its caller would: the
// arguments, LR and SP. The figure of the older loop, which zeroed a fresh
// 1 KB context for every call (on both sides, about as dear as the native
// call itself), is printed beside it.
enum class Context { Live, FreshPerCall };

void indexed_draw_arguments(GuestContext* ctx, Arena& arena) {
    ctx->x[0] = arena.at(0);
    ctx->x[1] = 4;
    ctx->x[2] = 1;
    ctx->x[3] = arena.at(0x320);
    ctx->x[4] = 36;
    ctx->x[5] = 0;
}

constexpr uint64_t kPolygonRecord = 0x400;

void polygon_arguments(GuestContext* ctx, Arena& arena) {
    ctx->x[0] = arena.at(0);
    ctx->x[1] = arena.at(kPolygonRecord);
}

template <typename Call>
void measure(Figures& best, uint64_t cb, Arena& arena, Call call, bool records = true,
             void (*arguments)(GuestContext*, Arena&) = &indexed_draw_arguments,
             Context context = Context::Live) {
    {
        const auto one_call = [&](GuestContext& ctx) {
            arguments(&ctx, arena);
            ctx.x[30] = 0x7000123450;
            ctx.sp = arena.at(0x1F00);
            call(&ctx);
        };
        GuestContext live{};
        if (records) nvn::begin_recording(cb);
        const uint64_t before = nx::test::heap_allocations();
        const double start = bench::now_ns();
        if (context == Context::Live) {
            for (uint64_t i = 0; i < kCalls; ++i) one_call(live);
        } else {
            for (uint64_t i = 0; i < kCalls; ++i) {
                GuestContext ctx{};
                one_call(ctx);
            }
        }
        const double ns = (bench::now_ns() - start) / kCalls;
        const double made = static_cast<double>(nx::test::heap_allocations() - before) / kCalls;
        if (records) nvn::end_recording(cb, 0);
        best.ns = std::min(best.ns, ns);
        best.allocations = std::min(best.allocations, made);
    }
}

} // namespace

int main() {
    const GuestContext none{};
    nx::test::FixedGuestPages slots(kSlotPage, 0x1000);
    if (!slots.ok()) {
        std::fprintf(stderr, "the slot page could not be mapped\n");
        return 1;
    }
    store<uint64_t>(fast::kSlotDrawElementsBaseVertex, kVariable);
    store<uint64_t>(kVariable,
                    nvn::graphics_proc_address("nvnCommandBufferDrawElementsBaseVertex"));
    // The polygon state's seven slots, each naming a variable that holds its entry.
    const struct {
        uint64_t slot;
        const char* entry;
    } polygon_slots[] = {
        {fast::kSlotBindPolygonState, "nvnCommandBufferBindPolygonState"},
        {fast::kSlotSetPolygonOffsetClamp, "nvnCommandBufferSetPolygonOffsetClamp"},
        {fast::kSlotBindMultisampleState, "nvnCommandBufferBindMultisampleState"},
        {fast::kSlotRasterToggles, "nvnCommandBufferSetSampleMask"},
        {fast::kSlotRasterToggles + 8, "nvnCommandBufferSetDepthClamp"},
        {fast::kSlotRasterToggles + 16, "nvnCommandBufferSetRasterizerDiscard"},
        {fast::kSlotRasterToggles + 24, "nvnCommandBufferSetConservativeRasterEnable"},
    };
    uint64_t variable = kVariable + 0x40;
    for (const auto& p : polygon_slots) {
        store<uint64_t>(p.slot, variable);
        // The two toggles no driver implements are the traced placeholder.
        store<uint64_t>(variable, nvn::graphics_get_proc_address(p.entry, &nvn::traced_proc_stub));
        variable += 8;
    }
    const uint64_t cb = 0x1100000000;
    nvn::initialize_command_buffer(cb);
    Arena arena;
    store<uint64_t>(arena.at(fast::kContextCommandBuffer), cb);
    store<uint64_t>(arena.at(0x320), 0x5000);
    // Every call of the seven made: the sample mask's flag and the context's
    // conservative-raster bit set.
    store<uint8_t>(arena.at(fast::kContextFlags), 0x02);
    store<uint32_t>(arena.at(kPolygonRecord), 0x0001800D);
    store<uint32_t>(arena.at(kPolygonRecord + fast::kPolygonMultisample), 0x2);
    store<uint32_t>(arena.at(kPolygonRecord + fast::kPolygonSampleMask), 0xFFFF);
    store<uint8_t>(arena.at(kPolygonRecord + fast::kPolygonFlags), 0x01);
    const GuestFunction polygon_translation =
        fast::front_end_translation(fast::FrontEndFunction::SetPolygonState, &none).function;

    const GuestFunction translation =
        fast::front_end_translation(fast::FrontEndFunction::DrawIndexed, &none).function;
    const uint64_t address = fast::front_end_address(fast::FrontEndFunction::DrawIndexed);
    const fast::FrontEndTranslation& bound =
        fast::front_end_translation(fast::FrontEndFunction::DrawIndexed, &none);
    const fast::GuestFrame& frame = *bound.frame;
    const uint64_t target = nx::test::load<uint64_t>(kVariable);
    Figures game{1e30, 1e30}, native = game, dispatched = game, record = game, recognition = game,
                              frame_only = game, frame_loop = game, harness = game, helpers = game,
                              context_only = game, polygon_game = game, polygon_native = game,
                              game_fresh = game, native_fresh = game, game_call = game,
                              helper_road = game;
    // A guest function that does nothing, called as the helpers are: what a
    // helper call costs beyond its own body.
    static GuestFunction volatile empty_function = [](GuestContext* ctx) {
        asm volatile("" : : "r"(ctx) : "memory");
    };
    for (uint64_t round = 0; round < kRounds; ++round) {
        measure(
            polygon_game, cb, arena, [&](GuestContext* ctx) { polygon_translation(ctx); }, true,
            &polygon_arguments);
        measure(
            polygon_native, cb, arena,
            [&](GuestContext* ctx) { fast::engine_set_polygon_state(ctx); }, true,
            &polygon_arguments);
        measure(game, cb, arena, [&](GuestContext* ctx) { translation(ctx); });
        // Translated code calls both directly: the game's own code where the
        // switch is 0, the replacement otherwise.
        measure(native, cb, arena, [&](GuestContext* ctx) { fast::engine_draw_indexed(ctx); });
        measure(
            game_fresh, cb, arena, [&](GuestContext* ctx) { translation(ctx); }, true,
            &indexed_draw_arguments, Context::FreshPerCall);
        measure(
            native_fresh, cb, arena, [&](GuestContext* ctx) { fast::engine_draw_indexed(ctx); },
            true, &indexed_draw_arguments, Context::FreshPerCall);
        // An indirect branch to the function reaches the replacement through the
        // module table.
        measure(dispatched, cb, arena, [&](GuestContext* ctx) {
            ctx->pc = address;
            dispatch(ctx);
        });
        // The floor: the record operation alone, as the native path calls it.
        measure(record, cb, arena, [&](GuestContext*) {
            const nvn::EngineIndexedDraw d{0x5000, 4, 1, 36, 0};
            nvn::engine_indexed_draw(cb, &d, false);
        });
        // What the game's own code pays for the same NVN call: its call site's
        // registers, then the dispatcher, the bridge and the host entry, which
        // records the draw. The part of the game's path the native one removes.
        measure(game_call, cb, arena, [&](GuestContext* ctx) {
            ctx->x[0] = cb;
            ctx->x[1] = 4;
            ctx->x[2] = 1;
            ctx->x[3] = 36;
            ctx->x[4] = 0x5000;
            ctx->x[5] = 0;
            ctx->x[8] = kVariable;
            ctx->x[9] = target;
            ctx->x[30] = 0x700032b630;
            ctx->pc = target;
            dispatch(ctx);
        });
        // Where the rest goes: the steps of the native path around the record
        // operation, each alone, so a change to one shows in its own line.
        measure(
            recognition, cb, arena,
            [&](GuestContext*) {
                if (!nvn::target_is_draw_elements_base_vertex(target) ||
                    !nvn::target_is_draw_elements_base_vertex(nx::test::load<uint64_t>(kVariable)))
                    std::abort();
            },
            false);
        // The frame as the native path builds it: unrolled, since the binding
        // found the bound row to be the known one; beside it the row walked in loops, as
        // the native path built it before and the translations still do.
        measure(
            frame_only, cb, arena,
            [&](GuestContext* ctx) {
                const bool known =
                    fast::enter_bound_frame<fast::kIndexedDrawFunctionFrame>(ctx, bound);
                fast::leave_bound_frame<fast::kIndexedDrawFunctionFrame>(ctx, frame, known);
            },
            false);
        // What every step above pays for the loop itself: the arguments, LR
        // and SP of a call, and a call that does nothing.
        measure(
            harness, cb, arena,
            [&](GuestContext* ctx) {
                asm volatile("" : : "r"(ctx) : "memory");
            },
            false);
        measure(
            frame_loop, cb, arena,
            [&](GuestContext* ctx) {
                fast::enter_guest_frame(ctx, frame);
                fast::leave_guest_frame(ctx, frame);
            },
            false);
        measure(
            helpers, cb, arena,
            [&](GuestContext* ctx) {
                for (const auto h :
                     {fast::FrontEndHelper::DrawMode, fast::FrontEndHelper::IndexType,
                      fast::FrontEndHelper::PassThrough}) {
                    ctx->x[30] = 0x7000123454;
                    fast::front_end_helper(h, ctx)(ctx);
                }
            },
            false);
        measure(
            helper_road, cb, arena,
            [&](GuestContext* ctx) {
                for (int k = 0; k < 3; ++k) {
                    ctx->x[30] = 0x7000123454;
                    empty_function(ctx);
                }
            },
            false);
        measure(
            context_only, cb, arena,
            [&](GuestContext* ctx) {
                // What the older loop added to every call: a zeroed context, kept.
                asm volatile("" : : "r"(ctx) : "memory");
            },
            false, &indexed_draw_arguments, Context::FreshPerCall);
    }
    std::printf("engine indexed draw, native: %.2fx the game's own code (%.1f ns vs %.1f ns per "
                "call, on a live context); with a fresh context per call, as the older loop: "
                "%.2fx (%.1f ns vs %.1f ns)\n",
                native.ns / game.ns, native.ns, game.ns, native_fresh.ns / game_fresh.ns,
                native_fresh.ns, game_fresh.ns);
    std::printf("through the dispatcher: %.2fx (%.1f ns per call)\n", dispatched.ns / game.ns,
                dispatched.ns);
    std::printf("of which the record operation alone: %.1f ns per call (%.2fx the game's own "
                "code)\n",
                record.ns, record.ns / game.ns);
    std::printf(
        "the game's own NVN call alone (dispatcher, bridge, host entry): %.1f ns per call\n",
        game_call.ns);
    std::printf("steps alone, ns per call: recognition twice %.1f, frame in and out %.1f (as a "
                "loop over its row %.1f), three helper calls %.1f, a fresh context per call %.1f; "
                "the loop's own share of each %.1f\n",
                recognition.ns, frame_only.ns, frame_loop.ns, helpers.ns, context_only.ns,
                harness.ns);
    std::printf("of the helper calls, the calls alone (LR, an indirect call of a function that "
                "does nothing): %.1f\n",
                helper_road.ns);
    std::printf("allocations per call: native %.5f, game's own code %.5f\n", native.allocations,
                game.allocations);
    std::printf("engine polygon state (seven calls), native: %.2fx the game's own code (%.1f ns "
                "vs %.1f ns per call); allocations per call: native %.5f, game's own code %.5f\n",
                polygon_native.ns / polygon_game.ns, polygon_native.ns, polygon_game.ns,
                polygon_native.allocations, polygon_game.allocations);
    return 0;
}
