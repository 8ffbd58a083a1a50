// The pointer rules every menu shares, the service table's defaults and the
// one helper through which hooks call the game.
#include "guest/options_fake.h"
#include "nx/options/guest_call.h"
#include "nx/options/menu_pointer.h"
#include "nx/options/pad.h"
#include "nx/options/services.h"
#include "nx/plat/display_options.h"
#include "nx/settings/settings.h"

#include "guest/guest_functions.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

namespace {

using namespace nx::options;
namespace fk = nx::options::fake;

// Scripts the counters and button states that the menu hooks poll, then checks what the shared
// pointer helpers make of them. pointer_events compares the counters with those kept in a
// PointerBaseline, so a test takes baselines first and changes the script afterwards. The
// MenuServices tests work without the scripted values and undo the clock, flag and gate overrides
// they make. GuestCallUsesAPrivateCopy calls a function registered at a guest address and compares
// the registers it received with the caller's.
class MenuRules : public ::testing::Test {
protected:
    void SetUp() override { fk::reset(); }
    void TearDown() override { fk::uninstall(); }
};

TEST_F(MenuRules, ButtonHeldAtBaselinesIsNoClick) {
    PointerBaseline b;
    fk::script().query[7] = 1; // still held from the click that opened the menu
    take_pointer_baselines(b);
    EXPECT_EQ(b.released, 0);
    fk::click();
    // The click is dropped but its counter is still taken in; otherwise the call after the release
    // would report it late.
    EXPECT_EQ(pointer_events(b), 0u);
    fk::script().query[7] = 0;
    EXPECT_EQ(pointer_events(b), 0u); // seen up now
    fk::click();
    fk::move_to(5, 5);
    EXPECT_EQ(pointer_events(b), kPointerClicked | kPointerMoved);
    fk::script().query[6] = 1;
    // Only the new right click: the move and click reported by the previous call are not repeated.
    EXPECT_EQ(pointer_events(b), kPointerRight);
}

TEST_F(MenuRules, CountersWrapModulo32Bits) {
    PointerBaseline b;
    fk::script().query[2] = 0xffffffffu;
    take_pointer_baselines(b);
    // 0 - 0xffffffff is 1 modulo 2^32, so the wrapped counter still reads as one move.
    fk::script().query[2] = 0;
    EXPECT_EQ(pointer_events(b), kPointerMoved);
    EXPECT_EQ(counter_delta(1, 0xffffffffu), 2);
}

TEST_F(MenuRules, ConfirmFilter) {
    struct Case {
        int64_t code;
        uint32_t held;
        bool code_only;
        uint32_t out;
    };
    // Code 1 or a held button clears 0x2000, code_only ignores the button, and code 2 clears
    // 0x6008, leaving 0x0007.
    const Case cases[] = {
        {0, 0, false, 0x600f}, {1, 0, false, 0x400f}, {0, 1, false, 0x400f},
        {0, 1, true, 0x600f},  {2, 0, false, 0x0007},
    };
    for (const Case& c : cases) {
        fk::script().control[45] = c.code;
        fk::script().query[7] = c.held;
        EXPECT_EQ(pointer_confirm_filter(0x600f, c.code_only), c.out) << c.code << c.held;
    }
    EXPECT_EQ(right_click_back(kConfirm | kUp), kBack | kUp);
}

TEST(MenuServices, RealTableReachesTheCaptureControl) {
    set_services_for_testing(nullptr);
    EXPECT_EQ(services().host_control(46, 1), 1);
    nx::settings::set_ui_modal_flags(8, true);
    // While modal flag 8 is set, a request for 1 yields 0.
    EXPECT_EQ(services().host_control(46, 1), 0);
    nx::settings::set_ui_modal_flags(8, false);
    EXPECT_EQ(services().host_control(46, 1), 1);
    EXPECT_EQ(services().host_control(46, 0), 0);
}

uint64_t fixed_clock() {
    return 123456;
}

// The page's countdown and the window's display limit read one clock.
TEST(MenuServices, TickClockIsTheWindowsClock) {
    set_services_for_testing(nullptr);
    nx::plat::set_tick_clock_for_testing(&fixed_clock);
    EXPECT_EQ(services().tick_ms(), 123456u);
    nx::plat::set_tick_clock_for_testing(nullptr);
    EXPECT_NE(services().tick_ms(), 123456u);
}

TEST(MenuServices, GateHoldsOnlyFastUnpausedNonTickFrames) {
    // Static, so that the lambda can read it without a capture and still convert to a plain
    // function pointer.
    static GateInputs now;
    set_gate_inputs_for_testing([] { return now; });
    const struct {
        GateInputs in;
        bool held;
    } cases[] = {{{1, 0, false}, true},
                 {{1, 1, false}, false},
                 {{1, 0, true}, false},
                 {{0, 0, false}, false}};
    for (const auto& c : cases) {
        now = c.in;
        EXPECT_EQ(gated_step_held(), c.held);
    }
    set_gate_inputs_for_testing(nullptr);
}

// A game function that scribbles over every register it may.
nx::GuestContext g_seen;
void scribble(nx::GuestContext* ctx) {
    // Copied before the registers are overwritten, so g_seen holds the arguments as they arrived.
    std::memcpy(&g_seen, ctx, sizeof g_seen);
    for (auto& x : ctx->x) x = 0xdead;
    ctx->x[0] = 77;
    ctx->v[0] = {std::bit_cast<uint32_t>(2.5f), 0};
    ctx->sp = 1;
}
const nx::fixture::GuestFunctions functions{{0x7000f00100, &scribble}};

TEST_F(MenuRules, GuestCallUsesAPrivateCopy) {
    const nx::GuestContext& caller = fk::caller();
    const GuestCallResult r =
        call_guest(caller, 0x7000f00100, {1, 2, 3}, {1.5f, -1.0f}, 0x7000fe0000);
    EXPECT_TRUE(fk::caller_unchanged());
    EXPECT_EQ(r.x0, 77u);
    EXPECT_EQ(r.v0, 2.5f);
    EXPECT_EQ(g_seen.x[0], 1u);
    EXPECT_EQ(g_seen.x[2], 3u);
    // Argument registers that were not given arrive as zero, here x3 and x5; from x6 on the
    // caller's values show through. The float registers follow the same pattern, with v2 zero and
    // v6 the caller's.
    EXPECT_EQ(g_seen.x[3], 0u);
    EXPECT_EQ(g_seen.x[5], 0u);
    EXPECT_EQ(g_seen.x[6], caller.x[6]);
    EXPECT_EQ(g_seen.v[0].lo, std::bit_cast<uint32_t>(1.5f));
    EXPECT_EQ(g_seen.v[0].hi, 0u);
    EXPECT_EQ(g_seen.v[1].lo, std::bit_cast<uint32_t>(-1.0f));
    EXPECT_EQ(g_seen.v[2].lo, 0u);
    EXPECT_EQ(g_seen.v[6].lo, caller.v[6].lo);
    EXPECT_EQ(g_seen.sp, 0x7000fe0000u);
    call_guest(caller, 0x7000f00100, {});
    EXPECT_EQ(g_seen.sp, caller.sp); // no SP given: the caller's
}

TEST_F(MenuRules, NullPadPointerIsNoPad) {
    fk::reset(false);
    EXPECT_EQ(pad_record(), nullptr);
    fk::reset(true);
    ASSERT_NE(pad_record(), nullptr);
    // The second record starts 68 bytes after the first.
    EXPECT_EQ(reinterpret_cast<uint64_t>(pad_record(1)), fk::kPadRecord + 68);
}

} // namespace
