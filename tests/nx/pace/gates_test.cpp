// The frame-rate gates as the game's woven functions use them: the guest's
// pause flag and frame time at their addresses, the bit tests on guest floats,
// the gate forms, and the catalogue that binds gates to guest functions.
#include "guest/guest_functions.h"
#include "nx/core/address_space.h"
#include "nx/pace/actor_smoother.h"
#include "nx/pace/gate_catalogue.h"
#include "nx/pace/gates.h"
#include "nx/pace/live_resolution.h"
#include "nx/pace/motion_subject.h"
#include "nx/pace/pace.h"
#include "nx/pace/player_gates.h"
#include "nx/pace/retiming.h"
#include "nx/pace/tower_mode.h"

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <set>
#include <string>

namespace {

using namespace nx::pace;

// The float bits of 1/60 and 1/30 of a second. A tick is 1/30 s, so a frame of k60 is half a tick.
constexpr uint32_t k60 = 0x3c888889;
constexpr uint32_t k30 = 0x3d088889;

// The presentation flag that the gates read during these tests. It is a global because the
// override takes a plain function pointer, which cannot carry state.
int g_flag = 1;
int flag_now() {
    return g_flag;
}

// The guest address is used directly as a host pointer, here and in frame_time, so both work only
// after SetUpTestSuite has committed the memory behind them.
uint8_t& pause_byte() {
    return *reinterpret_cast<uint8_t*>(kGamePauseFlag);
}
uint32_t& frame_time() {
    return *reinterpret_cast<uint32_t*>(kGameFrameTime);
}

// The game's functions with their gates woven in, as the translator emits them.
struct Woven {
    uint32_t held_runs = 0; // bodies of the entry-hold function that ran
    uint32_t counter = 0;   // a tick-counted counter
};
Woven woven;

// An entry hold that leaves X0 = 1 on an in-between frame.
void held_function(nx::GuestContext* ctx) {
    // The hold returns before the body, so a held frame changes nothing but X0. The values 1 and 7
    // let the caller tell which way was taken.
    if (entry_held()) {
        ctx->x[0] = 1;
        return;
    }
    ++woven.held_runs;
    ctx->x[0] = 7;
}

// A frame counter of the game's that steps on ticks only.
void counting_function(nx::GuestContext*) {
    // Unlike the entry hold, this function runs to its end on each call, and only the amount it
    // adds depends on the tick.
    woven.counter += tick_frame() ? 1 : 0;
}

constexpr uint64_t kHeldFunction = 0x700001e330;
constexpr uint64_t kCountingFunction = 0x7000101240;
// A static object, so both functions stand at their guest addresses before a test looks them up.
const nx::fixture::GuestFunctions functions{{kHeldFunction, &held_function},
                                            {kCountingFunction, &counting_function}};

class Gates : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The address is rounded down to a 64 KiB boundary and 64 KiB are committed from there,
        // which covers the value wherever it lies in that block.
        ASSERT_TRUE(nx::commit_guest_range(kGamePauseFlag & ~0xFFFFull, 0x10000));
        ASSERT_TRUE(nx::commit_guest_range(kGameFrameTime & ~0xFFFFull, 0x10000));
    }
    void SetUp() override {
        // Each test starts with an open gate: flag on, game not paused and a frame time of 1/60 s.
        // A test that needs something else changes it after this point.
        set_presentation_flag_for_testing(&flag_now);
        g_flag = 1;
        pause_byte() = 0;
        frame_time() = k60;
    }
    // The null pointer ends the override, so tests outside this fixture do not read g_flag.
    void TearDown() override { set_presentation_flag_for_testing(nullptr); }
};

// The rows cover the edges of the float format: both zeros, the smallest subnormal of each sign,
// -1, the largest finite value, infinity and NaN. Subnormals count as non-zero, and the negative
// ones separate the two tests.
TEST(GateBitTests, FiniteNonZeroAndPositive) {
    struct Case {
        uint32_t bits;
        bool finite_nonzero, positive;
    } cases[] = {
        {0x00000000, false, false}, {0x80000000, false, false}, {0x00000001, true, true},
        {0x80000001, true, false},  {0xbf800000, true, false},  {0x7f7fffff, true, true},
        {0x7f800000, false, false}, {0x7fc00000, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(finite_nonzero_bits(c.bits), c.finite_nonzero) << std::hex << c.bits;
        EXPECT_EQ(positive_finite_bits(c.bits), c.positive) << std::hex << c.bits;
    }
}

TEST_F(Gates, TheGuestsValuesAreReadAtTheirAddresses) {
    EXPECT_FALSE(game_paused());
    // All bits but the lowest are set, so a check of the whole byte against zero would wrongly
    // report a pause.
    pause_byte() = 0xFE;
    EXPECT_FALSE(game_paused()) << "only bit 0";
    pause_byte() = 0x01;
    EXPECT_TRUE(game_paused());
    EXPECT_FALSE(gate_open());
    EXPECT_TRUE(tick_frame()) << "a closed gate is a tick frame";
    frame_time() = 0x3d4ccccd;
    // The guest word is read as a float by its bits: 0x3d4ccccd is 0.05.
    EXPECT_EQ(game_frame_time(), 0.05f);
}

TEST_F(Gates, FrameTimeScaling) {
    struct Case {
        const char* name;
        uint32_t t, step, scaled;
    } cases[] = {
        {"1/60 s halves a 30 Hz step", k60, std::bit_cast<uint32_t>(3.0f),
         std::bit_cast<uint32_t>(1.5f)},
        {"no time, no step", 0, std::bit_cast<uint32_t>(3.0f), 0},
        {"0.2 s is not usable", std::bit_cast<uint32_t>(0.2f), std::bit_cast<uint32_t>(3.0f),
         std::bit_cast<uint32_t>(3.0f)},
        {"NaN is not usable", 0x7fc00000, std::bit_cast<uint32_t>(3.0f),
         std::bit_cast<uint32_t>(3.0f)},
        {"a negative step is the game's", k60, std::bit_cast<uint32_t>(-3.0f),
         std::bit_cast<uint32_t>(-3.0f)},
        {"an overflowing product is the game's", 0x3dcccccd, 0x7f7fffff, 0x7f7fffff},
    };
    for (const Case& c : cases) {
        frame_time() = c.t;
        EXPECT_EQ(frame_scaled_step(c.step), c.scaled) << c.name;
    }
    frame_time() = k60;
    EXPECT_EQ(frame_time_step(k30), 0x3c888889u) << "a 1/30 s step becomes the frame time";
    // An infinite frame time is not usable, so the step stays at 1/30 s.
    frame_time() = 0x7f800000;
    EXPECT_EQ(frame_time_step(k30), k30);
}

TEST_F(Gates, AClosedGateIsTransparent) {
    const uint32_t step = std::bit_cast<uint32_t>(3.0f);
    // The first pass closes the gate by the flag with the game running, the second by the pause
    // with the flag on, so each cause is tested alone. The frame time is still 1/60 s, and an open
    // gate would have turned the step of 3 into 1.5.
    for (int closed = 0; closed < 2; ++closed) {
        g_flag = closed == 0 ? 0 : 1;
        pause_byte() = closed == 1 ? 1 : 0;
        EXPECT_FALSE(gate_open()) << closed;
        EXPECT_EQ(frame_scaled_step(step), step) << closed;
        EXPECT_EQ(frame_time_step(k30), k30) << closed;
        EXPECT_FALSE(entry_held()) << closed;
        EXPECT_TRUE(tick_frame()) << closed;
    }
}

TEST_F(Gates, At60FpsHeldLogicRunsOnEverySecondFrame) {
    nx::GuestFunction held = nullptr, counting = nullptr;
    ASSERT_NE(nx::lookup_guest_function(kHeldFunction, &held), 0);
    ASSERT_NE(nx::lookup_guest_function(kCountingFunction, &counting), 0);
    // Earlier tests may have left the clock partway through a tick. Starting at a tick is what
    // makes the odd frames below the ones in between.
    g_flag = 0;
    accumulate_frame_time(k60); // pacing off: the clock starts at a tick
    g_flag = 1;
    // The counters are global and are cleared, so the totals at the end belong to this run alone.
    woven = {};
    nx::GuestContext ctx{};
    uint32_t between = 0;
    // Two frames of 1/60 s make one tick of 1/30 s. The bits of 1/60 are rounded, and over 7200
    // frames a clock that let the error build up could slip by a frame and break the odd and even
    // pattern.
    for (int frame = 1; frame <= 7200; ++frame) {
        frame_time() = k60;
        // The clock has to advance before the functions run, because their gates ask about the
        // current frame.
        accumulate_frame_time(frame_time());
        // Cleared each time, so the 1 or 7 checked below must come from this call and not from the
        // last frame.
        ctx.x[0] = 0;
        held(&ctx);
        if (frame % 2 == 1) {
            EXPECT_EQ(ctx.x[0], 1u) << "frame " << frame << " is in between";
            ++between;
        } else {
            EXPECT_EQ(ctx.x[0], 7u) << "frame " << frame << " is a tick";
        }
        counting(&ctx);
    }
    EXPECT_EQ(between, 3600u);
    EXPECT_EQ(woven.held_runs, 3600u);
    EXPECT_EQ(woven.counter, 3600u);
}

TEST(GateCatalogue, ListsThePatchedFunctionsOfTheMainModule) {
    const auto all = gated_functions();
    std::set<uint64_t> addresses;
    std::set<std::string> hooks;
    uint32_t caller_specific = 0, held = 0, held_results[4] = {};
    for (const GatedFunction& f : all) {
        addresses.insert(f.address);
        caller_specific += f.caller_specific;
        EXPECT_NE(f.forms, 0) << std::hex << f.address;
        // The host-hook bit and the hook list must agree both ways: a set bit needs at least one
        // name, and a name needs the bit.
        EXPECT_EQ((f.forms & kHostHooks) != 0, !f.hooks.empty()) << std::hex << f.address;
        // A listed result says what a held call leaves behind, so it makes sense only together
        // with an entry hold. The reverse is not demanded: one of the 19 holds has no listed
        // result.
        if (f.held_result != EntryHoldResult::unlisted) {
            EXPECT_TRUE(f.forms & kEntryHold) << std::hex << f.address;
        }
        if (f.forms & kEntryHold) ++held;
        ++held_results[static_cast<int>(f.held_result)];
        for (const char* h : f.hooks) hooks.insert(h);
        // The lookup has to return the very same entry, not an equal one, so the range must refer
        // to the catalogue's own storage rather than to a copy.
        EXPECT_EQ(find_gated_function(f.address), &f);
    }
    // The set drops duplicates, so equal sizes here and on the next line mean that no address is
    // listed twice.
    EXPECT_EQ(addresses.size(), 462u);
    EXPECT_EQ(all.size(), 462u);
    EXPECT_EQ(caller_specific, 19u);
    EXPECT_EQ(hooks.size(), 59u);
    EXPECT_EQ(held, 19u) << "18 entry holds and the actor-update loop's";
    // The listed results add up to the entry holds proper: 9 + 7 + 2 = 18. The nineteenth hold is
    // the loop's.
    EXPECT_EQ(held_results[static_cast<int>(EntryHoldResult::x0_one)], 9u);
    EXPECT_EQ(held_results[static_cast<int>(EntryHoldResult::x0_zero)], 7u);
    EXPECT_EQ(held_results[static_cast<int>(EntryHoldResult::nothing)], 2u);
    EXPECT_TRUE(find_gated_function(0x70000bf140)->held_on_condition);
    EXPECT_FALSE(find_gated_function(0x700001e330)->held_on_condition);
    EXPECT_EQ(find_gated_function(0x700030ded0), nullptr) << "the main loop stands apart";

    const GatedFunction* player_step = find_gated_function(0x70001410e0);
    ASSERT_NE(player_step, nullptr);
    // The forms are compared as a whole, so an extra form on this function would fail the test as
    // well as a missing one.
    EXPECT_EQ(player_step->forms, kTickGate | kHostHooks);
    ASSERT_EQ(player_step->hooks.size(), 1u);
    EXPECT_STREQ(player_step->hooks[0], "mark_tick_snapshot");
    EXPECT_TRUE(find_gated_function(0x700000bfd0)->caller_specific);
    EXPECT_EQ(find_gated_function(0x700000bfd0)->forms, kFrameTimeScaling);
}

// The catalogue's hook names and the host functions built for them so far;
// null: the hook's own issue has not landed.
TEST(GateCatalogue, EveryHookNameIsAHostFunctionOnceBuilt) {
    // Taking the address of each function makes the build fail if one is gone or renamed in the
    // code. The strings have to match the catalogue's spelling exactly, so a new hook needs an
    // entry here as well as in the catalogue.
    const std::map<std::string, const void*> built = {
        {"last_frame_record", reinterpret_cast<const void*>(&last_frame_record)},
        {"pacing_word", reinterpret_cast<const void*>(&pacing_word)},
        {"mark_tick_snapshot", reinterpret_cast<const void*>(&mark_tick_snapshot)},
        {"offer_movie_frame_for_interpolation",
         reinterpret_cast<const void*>(&offer_movie_frame_for_interpolation)},
        {"exchange_motion_subject", reinterpret_cast<const void*>(&exchange_motion_subject)},
        {"set_motion_subject", reinterpret_cast<const void*>(&set_motion_subject)},
        {"is_motion_subject", reinterpret_cast<const void*>(&is_motion_subject)},
        {"scale_by_frame_time", reinterpret_cast<const void*>(&scale_by_frame_time)},
        {"scale_by_frame_time_b", reinterpret_cast<const void*>(&scale_by_frame_time_b)},
        {"pointer_camera_free", reinterpret_cast<const void*>(&pointer_camera_free)},
        {"scale_by_stick_deflection", reinterpret_cast<const void*>(&scale_by_stick_deflection)},
        {"frame_scaled_approach", reinterpret_cast<const void*>(&frame_scaled_approach)},
        {"frame_scaled_approach_limited",
         reinterpret_cast<const void*>(&frame_scaled_approach_limited)},
        {"frame_scaled_lerp", reinterpret_cast<const void*>(&frame_scaled_lerp)},
        {"frame_scaled_axis_step", reinterpret_cast<const void*>(&frame_scaled_axis_step)},
        {"frame_scaled_decay_rate", reinterpret_cast<const void*>(&frame_scaled_decay_rate)},
        {"camera_record_equal", reinterpret_cast<const void*>(&camera_record_equal)},
        {"next_sequence_number", reinterpret_cast<const void*>(&next_sequence_number)},
        {"camera_step_due", reinterpret_cast<const void*>(&camera_step_due)},
        {"note_camera_event", reinterpret_cast<const void*>(&note_camera_event)},
        {"integrate_split_step", reinterpret_cast<const void*>(&integrate_split_step)},
        {"next_half_step_time", reinterpret_cast<const void*>(&next_half_step_time)},
        {"menu_tick_gate", reinterpret_cast<const void*>(&menu_tick_gate)},
        {"hold_action_group_between_ticks",
         reinterpret_cast<const void*>(&hold_action_group_between_ticks)},
        {"actor_is_player_or_free", reinterpret_cast<const void*>(&actor_is_player_or_free)},
        {"hold_action_129_between_ticks",
         reinterpret_cast<const void*>(&hold_action_129_between_ticks)},
        {"hold_action_13_between_ticks",
         reinterpret_cast<const void*>(&hold_action_13_between_ticks)},
        {"hold_action_21_between_ticks",
         reinterpret_cast<const void*>(&hold_action_21_between_ticks)},
        {"hold_substate_between_ticks",
         reinterpret_cast<const void*>(&hold_substate_between_ticks)},
        {"hold_player_object_between_ticks",
         reinterpret_cast<const void*>(&hold_player_object_between_ticks)},
        {"interpolate_player_position",
         reinterpret_cast<const void*>(&interpolate_player_position)},
        {"action_slot_enter", reinterpret_cast<const void*>(&action_slot_enter)},
        {"action_slot_set_pending", reinterpret_cast<const void*>(&action_slot_set_pending)},
        {"action_slot_forget", reinterpret_cast<const void*>(&action_slot_forget)},
        {"action_step_gate", reinterpret_cast<const void*>(&action_step_gate)},
        {"action_step_gate_value", reinterpret_cast<const void*>(&action_step_gate_value)},
        {"claim_object_tick_cache", reinterpret_cast<const void*>(&claim_object_tick_cache)},
        {"forget_object_tick_cache", reinterpret_cast<const void*>(&forget_object_tick_cache)},
        {"tick_cached_call", reinterpret_cast<const void*>(&tick_cached_call)},
        {"motion_hooks_bind", reinterpret_cast<const void*>(&motion_hooks_bind)},
        {"motion_hooks_publication", reinterpret_cast<const void*>(&motion_hooks_publication)},
        {"motion_hooks_palette", reinterpret_cast<const void*>(&motion_hooks_palette)},
        {"motion_hooks_rigid", reinterpret_cast<const void*>(&motion_hooks_rigid)},
        {"motion_hooks_model", reinterpret_cast<const void*>(&motion_hooks_model)},
        {"motion_hooks_constants", reinterpret_cast<const void*>(&motion_hooks_constants)},
        {"motion_hooks_draw", reinterpret_cast<const void*>(&motion_hooks_draw)},
        {"motion_hooks_flush", reinterpret_cast<const void*>(&motion_hooks_flush)},
        {"motion_hooks_object_reset", reinterpret_cast<const void*>(&motion_hooks_object_reset)},
        {"zikkar_node_tracked", reinterpret_cast<const void*>(&zikkar_node_tracked)},
        {"zikkar_node_lookup", reinterpret_cast<const void*>(&zikkar_node_lookup)},
        {"zikkar_interpolate_nodes", reinterpret_cast<const void*>(&zikkar_interpolate_nodes)},
        {"c02_publish_actor", reinterpret_cast<const void*>(&c02_publish_actor)},
        {"c02_publish_facing", reinterpret_cast<const void*>(&c02_publish_facing)},
        {"c04_publish_actor", reinterpret_cast<const void*>(&c04_publish_actor)},
        {"c04_publish_facing", reinterpret_cast<const void*>(&c04_publish_facing)},
        {"live_resolution_target_height",
         reinterpret_cast<const void*>(&live_resolution_target_height)},
        {"live_resolution_reserving", reinterpret_cast<const void*>(&live_resolution_reserving)},
        {"check_render_allocation_contract",
         reinterpret_cast<const void*>(&check_render_allocation_contract)},
        {"enlarge_render_heap_request",
         reinterpret_cast<const void*>(&enlarge_render_heap_request)},
    };
    // Several functions may name the same hook, so the names are gathered in a set and each counts
    // once.
    std::set<std::string> named;
    for (const GatedFunction& f : gated_functions())
        for (const char* h : f.hooks) named.insert(h);
    for (const auto& [name, function] : built) {
        // This direction finds entries in the table that the catalogue does not name. Together
        // with the equal sizes checked below it proves that the two sets of names are the same.
        EXPECT_TRUE(named.count(name)) << name << " is not in the catalogue";
        EXPECT_NE(function, nullptr) << name;
    }
    EXPECT_EQ(built.size(), 59u);
    // If the catalogue names a hook that the table lacks, the loop above does not notice it, and
    // this comparison of sizes is what fails.
    EXPECT_EQ(named.size(), built.size()) << "every hook the catalogue names is built";
}

} // namespace
