// The player gates over the game's objects laid out in host memory: the
// holder, scene and controlled-object pointers at their guest addresses, the
// clock driven at 60 Hz, and a counting guest function behind the tick caches.
#include "counting_guest_call.h"
#include "nx/core/address_space.h"
#include "nx/pace/gates.h"
#include "nx/pace/motion_subject.h"
#include "nx/pace/player_gates.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

namespace {

using namespace nx::pace;

// The bits of the float 1/60, the form in which the clock takes a frame time.
constexpr uint32_t k60 = 0x3c888889;

// The presentation flag the gates read through flag_now; 0 closes them. It is a global because the
// hook is a plain function pointer.
int g_flag = 1;
int flag_now() {
    return g_flag;
}

template <typename T> void put(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}
template <typename T> T get(uint64_t address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

// Large enough for the highest offset used here, the pointer at +1640 of the state object.
struct alignas(16) Object {
    uint8_t bytes[2048];
    uint64_t at() const { return reinterpret_cast<uint64_t>(bytes); }
};

// SetUp lays out a scene in which a hold passes as soon as action_state supplies its state. The
// tests then spoil one condition at a time, and many call SetUp again by hand to get the good
// scene back.
class PlayerGates : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        for (uint64_t a : {kGamePauseFlag, kGameFrameTime, kPlayerHolder})
            ASSERT_TRUE(nx::commit_guest_range(a & ~0xFFFFull, 0x10000));
    }
    void SetUp() override {
        set_presentation_flag_for_testing(&flag_now);
        g_flag = 1;
        put<uint8_t>(kGamePauseFlag, 0);
        put<uint32_t>(kGameFrameTime, k60);
        for (Object* o : {&actor, &holder, &state, &scene, &group, &action, &controlled})
            std::memset(o->bytes, 0, sizeof o->bytes);
        put<uint64_t>(kPlayerHolder, holder.at());
        // The player is found through the holder: +8 is its usual place here, and +0 is a second
        // one that a test below uses.
        put<uint64_t>(holder.at() + 8, actor.at());
        put<uint64_t>(kSceneState, state.at());
        put<uint64_t>(state.at() + 1640, scene.at());
        // Phase 5 lies inside the accepted range; the tests use 0 and 11 as phases that fail.
        put<uint32_t>(scene.at() + 24, 5);
        put<uint64_t>(actor.at(), kPlayerActorClass);
        put<uint32_t>(actor.at() + 576, 1);
        put<uint64_t>(kControlledObject, controlled.at());
        put<uint64_t>(controlled.at(), kControlledObjectClass);
        set_motion_subject(0);
        between();
    }
    void TearDown() override { set_presentation_flag_for_testing(nullptr); }

    // Drives the clock to an in-between frame, or to a tick.
    void between() {
        // The clock is shared and keeps its position from earlier tests, so the helper cannot
        // assume where it stands. At 60 Hz a tick falls on every second frame: if the first step
        // lands on one, a second step leaves it.
        accumulate_frame_time(k60);
        if (tick_due() == 1) accumulate_frame_time(k60);
        ASSERT_EQ(tick_due(), 0u);
    }
    void tick() {
        accumulate_frame_time(k60);
        if (tick_due() == 0) accumulate_frame_time(k60);
        ASSERT_EQ(tick_due(), 1u);
    }
    // Writes all four words a hold's state is read from, so nothing of an earlier row is left
    // behind.
    void action_state(uint32_t kind, int32_t number, uint32_t flags, uint32_t sub = 0) {
        put<uint32_t>(actor.at() + 396, kind);
        put<int32_t>(actor.at() + 376, number);
        put<uint32_t>(actor.at() + 400, flags);
        put<uint32_t>(actor.at() + 1520, sub);
    }

    Object actor, holder, state, scene, group, action, controlled;
};

using Hold = uint32_t (*)(uint64_t);

struct HoldRow {
    const char* what;
    Hold hold;
    uint32_t kind;
    int32_t number;
    uint32_t flags;
    uint32_t sub;
    // Non-zero means blocked; the row for action 13 shows that it stops a hold whose other state
    // passes.
    uint32_t scene_block; // scene word +40
    bool held;
};

// Each hold's passing row and its nearest failing ones.
const HoldRow kHoldRows[] = {
    {"group kind 1", &hold_action_group_between_ticks, 1, 7, 0x40, 0, 0, true},
    {"group kind 1 flags", &hold_action_group_between_ticks, 1, 7, 0x48, 0, 0, false},
    {"group high kind 12", &hold_action_group_between_ticks, 0x80000001, 12, 0x48, 0, 0, true},
    {"group high kind 4", &hold_action_group_between_ticks, 0x80000001, 4, 0x48, 0, 0, true},
    {"group high kind 5", &hold_action_group_between_ticks, 0x80000001, 5, 0x48, 0, 0, false},
    {"129", &hold_action_129_between_ticks, 129, -1, 0x40002000, 0, 0, true},
    {"129 flags", &hold_action_129_between_ticks, 129, -1, 0x00002000, 0, 0, false},
    {"129 action", &hold_action_129_between_ticks, 129, 0, 0x40002000, 0, 0, false},
    {"13", &hold_action_13_between_ticks, 1, 13, 1024, 0, 0, true},
    {"13 scene blocked", &hold_action_13_between_ticks, 1, 13, 1024, 0, 1, false},
    {"13 flags", &hold_action_13_between_ticks, 1, 13, 1025, 0, 0, false},
    {"21", &hold_action_21_between_ticks, 0x200001, 21, 0, 0, 0, true},
    {"21 action", &hold_action_21_between_ticks, 0x200001, 20, 0, 0, 0, false},
    {"sub-state 1", &hold_substate_between_ticks, 0x10000001, 0, 0, 1, 0, true},
    {"sub-state 2", &hold_substate_between_ticks, 0x10000001, 0, 0, 2, 0, false},
    {"sub-state 7", &hold_substate_between_ticks, 0x40001, 0, 0, 7, 0, true},
    {"sub-state 6", &hold_substate_between_ticks, 0x40001, 0, 0, 6, 0, false},
    {"sub-state flags", &hold_substate_between_ticks, 0x40001, 0, 1, 7, 0, false},
};

TEST_F(PlayerGates, EachHoldsStateTest) {
    // No SetUp is needed between rows, because each one overwrites the four state words and the
    // scene word.
    for (const HoldRow& r : kHoldRows) {
        action_state(r.kind, r.number, r.flags, r.sub);
        put<uint32_t>(scene.at() + 40, r.scene_block);
        EXPECT_EQ(r.hold(actor.at()), r.held ? 1u : 0u) << r.what;
    }
}

// What every hold asks besides its state: each spoiled alone answers 0.
TEST_F(PlayerGates, EveryHoldStandsDownOutsideThePlayersInBetweenFrames) {
    // Each entry breaks one condition after the good scene and the row's state are in place, so an
    // answer of 0 can be put down to that condition.
    const std::pair<const char*, std::function<void()>> spoils[] = {
        {"gate closed", [] { g_flag = 0; }},
        {"paused", [] { put<uint8_t>(kGamePauseFlag, 1); }},
        {"a tick", [this] { tick(); }},
        {"motion subject", [this] { set_motion_subject(actor.at()); }},
        {"class word", [this] { put<uint64_t>(actor.at(), kPlayerActorClass + 8); }},
        {"controller 2", [this] { put<uint32_t>(actor.at() + 224, 2); }},
        {"controller 1 not at +8",
         [this] {
             put<uint32_t>(actor.at() + 224, 1);
             put<uint64_t>(holder.at() + 8, 0);
             put<uint64_t>(holder.at(), actor.at());
         }},
        {"inactive", [this] { put<uint32_t>(actor.at() + 576, 0); }},
        {"not the player", [this] { put<uint64_t>(holder.at() + 8, 0); }},
        {"scene phase 0", [this] { put<uint32_t>(scene.at() + 24, 0); }},
        {"scene phase 11", [this] { put<uint32_t>(scene.at() + 24, 11); }},
    };
    for (const auto& [what, spoil] : spoils) {
        for (const HoldRow& r : kHoldRows) {
            // Failing rows would answer 0 with or without the spoil and prove nothing.
            if (!r.held) continue;
            // Undoes the previous spoil and brings the clock back between ticks, which the tick
            // spoil had left.
            SetUp();
            action_state(r.kind, r.number, r.flags, r.sub);
            spoil();
            EXPECT_EQ(r.hold(actor.at()), 0u) << what << ": " << r.what;
        }
    }
    // The player at holder +0 passes the placement test with controller 0.
    SetUp();
    // The same placement at +0 is refused above with controller 1, so the controller word decides
    // which places in the holder count.
    action_state(0x200001, 21, 0);
    put<uint64_t>(holder.at() + 8, 0);
    put<uint64_t>(holder.at(), actor.at());
    EXPECT_EQ(hold_action_21_between_ticks(actor.at()), 1u);
}

// Controller 0 passes as it is, while controller 1 also needs the actor to be at +8 of the holder.
// The steps build on one another, with no SetUp between them.
TEST_F(PlayerGates, PlayerOrFree) {
    EXPECT_EQ(actor_is_player_or_free(actor.at()), 1u) << "controller 0";
    put<uint32_t>(actor.at() + 224, 1);
    EXPECT_EQ(actor_is_player_or_free(actor.at()), 1u) << "the player";
    put<uint64_t>(holder.at() + 8, 0);
    EXPECT_EQ(actor_is_player_or_free(actor.at()), 0u) << "another actor";
    put<uint64_t>(holder.at() + 8, actor.at());
    put<uint64_t>(actor.at(), 0x7000abff40);
    EXPECT_EQ(actor_is_player_or_free(actor.at()), 0u) << "another class";
    put<uint32_t>(actor.at() + 224, 9);
    EXPECT_EQ(actor_is_player_or_free(actor.at()), 0u);
}

TEST_F(PlayerGates, ControlledObjectHeldBetweenTicks) {
    // The objects are members of the fixture and keep their addresses through SetUp, so the
    // lambdas may hold these two by value.
    const uint64_t o = controlled.at(), s = scene.at();
    EXPECT_EQ(hold_player_object_between_ticks(o, s), 1u);
    const std::pair<const char*, std::function<void()>> spoils[] = {
        {"tick", [this] { tick(); }},
        {"gate closed", [] { g_flag = 0; }},
        {"not registered", [] { put<uint64_t>(kControlledObject, 0); }},
        {"class", [o] { put<uint64_t>(o, kPlayerActorClass); }},
        {"+52", [o] { put<uint32_t>(o + 52, 1); }},
        {"flag 2", [o] { put<uint32_t>(o + 16, 2); }},
        {"flag 0x800000", [o] { put<uint32_t>(o + 16, 0x800000); }},
        {"scene +40", [s] { put<uint32_t>(s + 40, 1); }},
        {"phase", [s] { put<uint32_t>(s + 24, 0); }},
    };
    for (const auto& [what, spoil] : spoils) {
        SetUp();
        spoil();
        EXPECT_EQ(hold_player_object_between_ticks(o, s), 0u) << what;
    }
    SetUp();
    // Bit 1 is not among the flags that forbid the hold; 2 and 0x800000 are.
    put<uint32_t>(o + 16, 0x1);
    EXPECT_EQ(hold_player_object_between_ticks(o, s), 1u) << "other flags";
    // The scene passed in must be the current one; a pointer 8 bytes off or null is refused.
    EXPECT_EQ(hold_player_object_between_ticks(o, s + 8), 0u) << "another scene";
    EXPECT_EQ(hold_player_object_between_ticks(o, 0), 0u);
}

// Packs a tick count, a fraction of the way to the next tick and the short-frame mark; the
// fraction is passed as float bits.
PacingWord word(uint32_t tick, float fraction, bool short_frame = true) {
    return make_pacing_word(tick, std::bit_cast<uint32_t>(fraction), short_frame);
}

TEST_F(PlayerGates, InterpolatedPositionBetweenTheLastTwoTicks) {
    PlayerInterpolationRecord* record = player_interpolation_record(0);
    EXPECT_NE(record, player_interpolation_record(1));
    const uint64_t p = actor.at(), s = scene.at();
    // Plays one frame: the game's position goes in and the position to show comes back in the same
    // array. The answer must be 1, so each call here is one where the interpolation applies. The
    // limit for a jump is 12.01 and the third axis stays at 7.
    auto show = [&](uint32_t tick, float f, bool tick_frame, float x, float y = 0.0f) {
        float pos[3] = {x, y, 7.0f};
        const uint32_t r = interpolate_player_position(record, p, s, 0, tick_frame ? 1 : 0,
                                                       word(tick, f), 1, 0, 12.01f, pos);
        EXPECT_EQ(r, 1u);
        return std::array<float, 3>{pos[0], pos[1], pos[2]};
    };
    // The first tick starts the record at 1 and the second moves that to previous and takes 3 as
    // current. Later fractions run between them: 0.5 gives 1 + 2 * 0.5 = 2, and 0.25 gives 1.5.
    show(10, 0.0f, true, 1.0f);
    show(11, 0.0f, true, 3.0f); // previous 1, current 3
    EXPECT_EQ(record->tick, 11u);
    EXPECT_EQ(show(11, 0.0f, false, 3.0f)[0], 1.0f) << "fraction 0: the previous position";
    EXPECT_EQ(show(11, 0.5f, false, 3.0f), (std::array<float, 3>{2.0f, 0.0f, 7.0f}))
        << "the midpoint; equal axes stay";
    EXPECT_EQ(show(11, 0.25f, false, 3.0f)[0], 1.5f);
    EXPECT_TRUE(record->valid) << "an unchanged position keeps the record";
    // A moved position on a non-tick frame restarts it.
    EXPECT_EQ(show(11, 0.5f, false, 3.5f)[0], 3.5f);
    // The position given was neither a tick's nor the recorded 3, so the record starts over and
    // shows 3.5 without blending.
    EXPECT_EQ(record->previous[0], 3.5f);
    // On a tick frame without a new tick only the current position moves.
    show(11, 0.0f, true, 4.5f);
    // The tick count is still 11, so current becomes 4.5 while previous keeps the 3.5 of the
    // restart.
    EXPECT_EQ(record->previous[0], 3.5f);
    EXPECT_EQ(record->current[0], 4.5f);
    // A jump past the limit: the new position at once.
    EXPECT_EQ(show(12, 0.5f, true, 40.0f)[0], 40.0f);
    // From 4.5 to 40 is 35.5, beyond 12.01, so both ends of the record are set to 40 and nothing
    // slides across the gap.
    EXPECT_EQ(record->previous[0], 40.0f);
    // A tick count that skipped one restarts as well.
    show(13, 0.0f, true, 41.0f);
    // Tick 13 follows 12 and the step from 40 to 41 is within the limit, so the record advances
    // normally. The next call goes from 13 to 15 and is shown at 42 instead of halfway.
    EXPECT_EQ(record->previous[0], 40.0f);
    EXPECT_EQ(show(15, 0.5f, true, 42.0f)[0], 42.0f);
}

// Each row first makes the record valid with a good call, then repeats the call with one argument
// changed. The answer must be 0, the record cleared and the position untouched.
TEST_F(PlayerGates, InterpolationRecordClearedWhenItCannotApply) {
    PlayerInterpolationRecord* record = player_interpolation_record(1);
    const uint64_t p = actor.at(), s = scene.at();
    struct Case {
        const char* what;
        uint32_t blocking;
        PacingWord w;
        uint32_t active, pause;
        float limit, x;
        uint64_t player;
    } cases[] = {
        {"no short frame", 0, word(3, 0.5f, false), 1, 0, 12.0f, 1.0f, p},
        {"blocked", 1, word(3, 0.5f), 1, 0, 12.0f, 1.0f, p},
        {"pacing off", 0, word(3, 0.5f), 0, 0, 12.0f, 1.0f, p},
        {"paused", 0, word(3, 0.5f), 1, 1, 12.0f, 1.0f, p},
        {"no limit", 0, word(3, 0.5f), 1, 0, 0.0f, 1.0f, p},
        {"fraction 1", 0, word(3, 1.0f), 1, 0, 12.0f, 1.0f, p},
        {"not finite", 0, word(3, 0.5f), 1, 0, 12.0f, INFINITY, p},
        {"no player", 0, word(3, 0.5f), 1, 0, 12.0f, 1.0f, 0},
    };
    for (const Case& c : cases) {
        float pos[3] = {0.0f, 0.0f, 0.0f};
        // Needed in each round, because the row before has cleared the record.
        ASSERT_EQ(interpolate_player_position(record, p, s, 0, 1, word(3, 0.0f), 1, 0, 12.0f, pos),
                  1u);
        ASSERT_TRUE(record->valid);
        pos[0] = c.x;
        EXPECT_EQ(interpolate_player_position(record, c.player, s, c.blocking, 1, c.w, c.active,
                                              c.pause, c.limit, pos),
                  0u)
            << c.what;
        EXPECT_FALSE(record->valid) << c.what;
        // Infinity equals itself, so this comparison also holds for the row that is not finite; a
        // NaN would fail it.
        EXPECT_EQ(pos[0], c.x) << c.what << ": the game's position stays";
    }
}

// Adds an action in a group to the player scene. The actor gets controller 9, the scene phase 10
// with sub-phase 4, and the group a count of 3 with the action at index 2.
class ActionTableTest : public PlayerGates {
public:
    void SetUp() override {
        PlayerGates::SetUp();
        // The slots and the pending action belong to the thread and outlive a test, so they are
        // emptied here.
        for (ActionSlot& s : pace_thread_state().actions.slots) s = {};
        pace_thread_state().actions.pending = 0;
        put<uint32_t>(actor.at() + 224, 9);
        put<uint32_t>(scene.at() + 24, 10);
        put<uint32_t>(scene.at() + 28, 4);
        put<uint64_t>(scene.at() + 1488, group.at());
        put<uint16_t>(group.at() + 8, 1);
        put<int16_t>(group.at() + 10, 3);
        make_action(action.at(), 2);
    }
    // The index is stored in the action and also picks its entry in the group, at +16 and 8 bytes
    // each. The two must agree: index 2 is the entry at +32, which the validity test clears to
    // break the link.
    void make_action(uint64_t a, int16_t index) {
        put<uint64_t>(a, kActionObjectClass);
        put<uint64_t>(a + 8, actor.at());
        put<uint32_t>(a + 16, 2);
        put<int16_t>(a + 20, index);
        put<uint64_t>(group.at() + 16 + 8 * index, a);
    }
    void step_counter(int32_t s) { put<int32_t>(actor.at() + 572, s); }
};

TEST_F(ActionTableTest, Validity) {
    const uint64_t a = action.at(), p = actor.at();
    EXPECT_EQ(action_slot_valid(a, p), 1u);
    // Each row breaks one link or word of the good action. The index must stay below the count, so
    // lowering the count to 2 is enough to put index 2 out of range.
    const std::pair<const char*, std::function<void()>> spoils[] = {
        {"class", [a] { put<uint64_t>(a, kActionObjectClass + 8); }},
        {"kind", [a] { put<uint32_t>(a + 16, 1); }},
        {"actor", [a] { put<uint64_t>(a + 8, 0); }},
        {"controller", [p] { put<uint32_t>(p + 224, 1); }},
        {"phase", [this] { put<uint32_t>(scene.at() + 24, 9); }},
        {"sub-phase", [this] { put<uint32_t>(scene.at() + 28, 3); }},
        {"scene word", [this] { put<uint32_t>(scene.at() + 40, 1); }},
        {"no group", [this] { put<uint64_t>(scene.at() + 1488, 0); }},
        {"group word", [this] { put<uint16_t>(group.at() + 8, 2); }},
        {"count 6", [this] { put<int16_t>(group.at() + 10, 6); }},
        {"index at count", [this] { put<int16_t>(group.at() + 10, 2); }},
        {"negative index", [a] { put<int16_t>(a + 20, -1); }},
        {"entry", [this] { put<uint64_t>(group.at() + 32, 0); }},
    };
    for (const auto& [what, spoil] : spoils) {
        SetUp();
        spoil();
        EXPECT_EQ(action_slot_valid(a, p), 0u) << what;
    }
    EXPECT_EQ(action_slot_valid(0, p), 0u);
}

TEST_F(ActionTableTest, StepsHeldBetweenTicksOnceEntered) {
    const uint64_t a = action.at(), p = actor.at();
    EXPECT_EQ(action_step_gate(p), 0u) << "nothing entered";
    // Set before entering, because the slot takes the counter's present value as its last step.
    step_counter(7);
    action_slot_set_pending(0x1234);
    // Entering makes the action the pending one and hands back what was pending before, so a
    // caller can restore it.
    EXPECT_EQ(action_slot_enter(a, p), 0x1234u) << "the previous pending";
    ASSERT_NE(action_slot_find(p), nullptr);
    EXPECT_EQ(action_slot_find(p)->last_step, 7);
    EXPECT_EQ(action_step_gate(p), 1u);
    tick();
    EXPECT_EQ(action_step_gate(p), 0u);
    // Forgotten: no slot, no hold.
    between();
    action_slot_forget(a);
    EXPECT_EQ(action_slot_find(p), nullptr);
    EXPECT_EQ(action_step_gate(p), 0u);
}

TEST_F(ActionTableTest, ASeventeenthActionIsRefusedAndNeverHeld) {
    // Static, to keep 17 objects of 2048 bytes off the stack.
    static Object more[17];
    for (int i = 0; i < 17; ++i) {
        std::memset(more[i].bytes, 0, sizeof more[i].bytes);
        // All of them share index 1, so each new action takes over the group entry of the one
        // before. After the loop the entry belongs to the 17th alone.
        make_action(more[i].at(), 1);
        action_slot_enter(more[i].at(), actor.at());
    }
    EXPECT_EQ(action_slot_find(actor.at()), nullptr) << "the 17th holds no slot";
    EXPECT_EQ(action_step_gate(actor.at()), 0u);
    EXPECT_EQ(action_step_gate_value(actor.at(), 9), 0u);
    // The 16th still holds.
    make_action(more[15].at(), 1);
    // The 16th got a slot, but its group entry was overwritten by the 17th. Once the entry is
    // rebuilt and the action made pending again, its slot is found and holds.
    action_slot_set_pending(more[15].at());
    EXPECT_EQ(action_step_gate(actor.at()), 1u);
}

TEST_F(ActionTableTest, AStepCounterUnderFiveOrFallingClearsTickSeen) {
    const uint64_t a = action.at(), p = actor.at();
    // The game hands its step value with the counter already there.
    auto step = [&](int32_t s) {
        step_counter(s);
        return action_step_gate_value(p, s);
    };
    step_counter(8);
    // Enters with the counter at 8, the value the first steps below are compared with.
    action_slot_enter(a, p);
    between();
    EXPECT_EQ(step(8), 1u) << "no tick seen yet: held";
    tick();
    EXPECT_EQ(step(8), 0u);
    ActionSlot* slot = action_slot_find(p);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->tick_seen, 1u) << "a tick was seen";
    between();
    EXPECT_EQ(step(9), 0u) << "seen: runs between ticks";
    EXPECT_EQ(step(10), 0u);
    EXPECT_EQ(slot->tick_seen, 1u) << "rising";
    // The last step was 10, so 6 counts as a fall: the tick seen earlier is forgotten and the step
    // is held again.
    EXPECT_EQ(step(6), 1u) << "a falling counter is a new run";
    EXPECT_EQ(slot->tick_seen, 0u);
    tick();
    step(6);
    EXPECT_EQ(slot->tick_seen, 1u);
    // Here the low value comes from the actor's counter, through the gate that takes no value. The
    // clock still stands on a tick, so the answer is 0 for that reason.
    step_counter(4);
    EXPECT_EQ(action_step_gate(p), 0u) << "a tick";
    EXPECT_EQ(slot->tick_seen, 0u) << "under 5";
    step(7);
    EXPECT_EQ(slot->tick_seen, 1u);
    // The counter still reads 7, so it is the value handed in that clears the mark, and it is
    // stored as the last step.
    EXPECT_EQ(action_step_gate_value(p, 4), 0u);
    EXPECT_EQ(slot->tick_seen, 0u) << "a value of 4 or less";
    EXPECT_EQ(slot->last_step, 4);
}

class TickCaches : public PlayerGates {
public:
    void SetUp() override {
        PlayerGates::SetUp();
        // Generations start again from 1, which both tests below count on.
        reset_object_tick_caches_for_testing();
    }
    uint32_t& calls() { return nx::test::counting_guest_call().calls; }
    // The object's update: its entry marks, then its eight calls.
    std::array<uint64_t, 8> update(uint64_t object) {
        ObjectTickCache* record = enter_object_tick_cache(object);
        std::array<uint64_t, 8> x0{};
        for (uint32_t i = 0; i < 8; ++i) {
            // A fresh context for each call, so the registers checked below were filled by the
            // guest call or by the cache. X8 to X13 follow from X0 by a fixed rule, which shows
            // whether a repeated answer brings them back as well.
            nx::GuestContext ctx{};
            tick_cached_call(record, &ctx, i);
            x0[i] = ctx.x[0];
            for (int r = 8; r <= 13; ++r) EXPECT_EQ(ctx.x[r], ctx.x[0] * 100 + r) << i;
        }
        return x0;
    }
};

TEST_F(TickCaches, BetweenTicksTheCallsRepeatTheirTick) {
    const uint64_t object = actor.at();
    ObjectTickCache* record = claim_object_tick_cache(object);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->generation, 1u);
    tick();
    // The counter is shared by the whole process, so each test starts it from 0.
    calls() = 0;
    const auto on_tick = update(object);
    EXPECT_EQ(calls(), 8u) << "each call once on a tick";
    EXPECT_EQ(record->valid_mask, 0xffu);
    for (int frame = 0; frame < 3; ++frame) {
        // Coming from an in-between frame, this steps over a tick on which the object is not
        // updated. The stored answers must survive that, since they are renewed by a call on a
        // tick and not by the tick itself.
        between();
        EXPECT_EQ(update(object), on_tick);
        EXPECT_EQ(calls(), 8u) << "uncalled between ticks";
    }
    tick();
    const auto next = update(object);
    EXPECT_EQ(calls(), 16u);
    // The counting function answers differently as its count rises, so new values show that the
    // calls really ran.
    EXPECT_NE(next, on_tick);
    // The gate closed: every call runs, nothing stays valid.
    g_flag = 0;
    // Eight more calls, 24 in all, although valid answers were stored; the closed gate also drops
    // those answers.
    update(object);
    EXPECT_EQ(calls(), 24u);
    EXPECT_EQ(record->valid_mask, 0u);
    EXPECT_EQ(record->enabled, 0u);
}

TEST_F(TickCaches, ClaimForgetAndTheSeventeenthObject) {
    // One more object than there are records.
    static Object objects[17];
    for (int i = 0; i < 16; ++i) {
        ObjectTickCache* r = claim_object_tick_cache(objects[i].at());
        ASSERT_NE(r, nullptr) << i;
        EXPECT_EQ(r->generation, uint64_t(i + 1));
    }
    // A new claim for a known object gets a new generation, 17, though all the records are taken.
    EXPECT_EQ(claim_object_tick_cache(objects[3].at())->generation, 17u) << "claimed again";
    EXPECT_EQ(claim_object_tick_cache(0), nullptr) << "none free";
    EXPECT_EQ(claim_object_tick_cache(objects[16].at()), nullptr);
    between();
    calls() = 0;
    update(objects[16].at());
    update(objects[16].at());
    // Two updates of eight calls between ticks. An object with a record would have repeated stored
    // answers, but without one there is nothing to repeat.
    EXPECT_EQ(calls(), 16u) << "a 17th object is always called";
    forget_object_tick_cache(objects[5].at());
    ObjectTickCache* freed = claim_object_tick_cache(0);
    ASSERT_NE(freed, nullptr);
    EXPECT_EQ(freed->key, 0u) << "a zero object gets the free record untouched";
    // The claim for 0 did not take the record, so the waiting object gets that same one. Its
    // generation is 18, right after the 17 above, so the claim for 0 used up no number.
    EXPECT_EQ(claim_object_tick_cache(objects[16].at()), freed);
    EXPECT_EQ(freed->generation, 18u);
    EXPECT_EQ(object_tick_cache_generation(), 18u);
}

} // namespace
