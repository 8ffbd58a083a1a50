// The background-instance handlers over a world of the game's objects in
// guest memory, called through the game's draw functions and the motion
// fan-outs: the whole chain from the rigid draw to the recorded description
// on every road of the uniform bind, the identification's rules, the
// teardowns, the flush's answers, many game threads at once, and a process
// that ends while game threads still draw.
#include "tests/nx/fast/instance_world.h"

#include "nx/core/process_exit.h"
#include "nx/fast/fast_paths.h"
#include "nx/fast/instance_hooks.h"
#include "nx/fast/puzzle_objects.h"
#include "nx/nvn/cmd/bind_snapshot_hooks.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/command_handles.h"
#include "nx/nvn/cmd/record.h"
#include "nx/pace/actor_smoother.h"
#include "tests/nx/nvn/cmd/cmd_fixture.h"
#include "tests/support/child_process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace nx::test {
namespace {

using fast::instance_state_view;
using fast::InstanceDescription;

// Guest addresses in these tests are host addresses too, so a plain memcpy through the address
// patches the game's objects. Callers spell out T because it sets how many bytes are written:
// put<uint64_t>(address, 0x777) writes eight, where the bare literal would write four.
template <typename T> void put(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

// The address a draw binds is the sum of the last two values, 0x200 + 0x10000 = 0x10200, and the
// descriptions are checked against that sum. kBuffer identifies the buffer object and takes no
// part in it.
constexpr uint64_t kBuffer = 0x7200000000;
constexpr uint64_t kBufferOffset = 0x200;
constexpr uint64_t kDrawOffset = 0x10000;

// What draw() reads back from the recorded command list. If a list held several binds of stage 0,
// slot 0, the last one would set mask. mask says something only when bound is true, and
// description only when described is true.
struct Recorded {
    int flush = 0;
    bool bound = false; // a uniform bind of stage 0, slot 0 was recorded
    uint32_t mask = 0;  // its kind
    bool described = false;
    InstanceDescription description{};
};

// Stands in for the motion_claims hook and answers yes whatever range it is asked about.
int claim_everything(uint64_t, uint64_t) {
    return 1;
}

// The instance state and the puzzle registry are shared by the whole process, so both are emptied
// before and after a test. Otherwise the exact counts asserted below would depend on which tests
// ran earlier.
class BackgroundInstances : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scene.ok());
        fast::puzzle_object_registry().reset();
        set_high_rate(true);
        // Tick 100 with the fast bit set is the starting point. Tests that need a later frame pass
        // a higher tick, and those that need a slow frame pass false.
        set_pacing(100, true);
        fast::clear_instance_state_for_testing();
        upload = world.allocate(64);
    }
    void TearDown() override {
        fast::clear_instance_state_for_testing();
        fast::puzzle_object_registry().reset();
    }

    // One draw of the object on a fresh command buffer the engine draws into.
    Recorded draw(const RigidObject& o, BindRoad road = BindRoad::single, uint32_t index = 0,
                  uint64_t command_buffer = 0) {
        // Zero asks for a fresh command buffer. Tests that later look for the buffer in the
        // matched set pass their own, so that they know its handle.
        const uint64_t cb = command_buffer ? command_buffer : nvn::test::new_command_buffer();
        nvn::begin_recording(cb);
        world.set_current_command_buffer(cb);
        Recorded r;
        // run_chain's result is the flush's answer: 1 when the game has to bind its uniforms
        // again.
        r.flush =
            world.run_chain(o, {cb, upload, kBuffer, kBufferOffset, kDrawOffset, index, road});
        const nvn::CmdListRef list = nvn::test::end_and_peek(cb);
        for (const nvn::Cmd& c : list->commands) {
            if (c.op != static_cast<uint8_t>(nvn::CmdOp::BindUniformBuffers) || c.i[0] != 0 ||
                c.i[1] != 0)
                continue;
            r.bound = true;
            r.mask = c.mask;
            // Just this kind of bind is read as carrying a description. The payload must be
            // exactly one InstanceDescription, since the copy below takes that many bytes.
            if (c.mask == nvn::kBindInstanceDescription) {
                const nvn::CmdPayload& p = list->payloads.at(c.payload_index);
                EXPECT_EQ(p.size(), sizeof(InstanceDescription));
                std::memcpy(&r.description, p.data(), sizeof r.description);
                r.described = true;
            }
        }
        return r;
    }

    // Runs the identification step alone, with no command buffer, upload or bind. Tests of the
    // identification's rules use it because they need just the state it leaves behind.
    void rigid(uint64_t object, uint32_t index, uint64_t matrix_address) {
        pace::motion_hooks_rigid(object, index, matrix_address);
    }

    // The world is constructed from the scene, and members are initialized in declaration order,
    // so the scene has to stay above it.
    PuzzleScene scene;
    InstanceWorld world{scene};
    uint64_t upload = 0;
};

TEST_F(BackgroundInstances, TheWholeChainDescribesTheBindOnEveryRoad) {
    const std::vector<RigidObject> group = world.make_group(3);
    // The same object is drawn on a new command buffer for each road, so a road cannot pass on a
    // description left in an earlier list. The identity does carry over, which is why the count
    // after the loop is still one.
    for (BindRoad road : {BindRoad::single, BindRoad::array, BindRoad::direct, BindRoad::typed}) {
        SCOPED_TRACE(static_cast<int>(road));
        const Recorded r = draw(group[0], road);
        EXPECT_EQ(r.flush, 1) << "the matched upload makes the game bind again";
        ASSERT_TRUE(r.described);
        const InstanceDescription& d = r.description;
        EXPECT_NE(d.identity.id, 0u);
        EXPECT_EQ(d.identity.guest_object, group[0].object);
        EXPECT_EQ(d.identity.sub_object, group[0].sub_object);
        EXPECT_EQ(d.identity.owner_word, 0x0ea0001u);
        EXPECT_EQ(d.identity.matrix_array, group[0].matrices);
        EXPECT_EQ(d.identity.instance_group, group[0].group);
        EXPECT_EQ(d.identity.member_array, group[0].members);
        EXPECT_EQ(d.identity.member_count, 3u);
        EXPECT_EQ(d.object, group[0].object);
        // 0x200 + 0x10000 = 0x10200: the description holds the address of this draw's constants,
        // not the start of the buffer's range.
        EXPECT_EQ(d.bound_address, kBufferOffset + kDrawOffset);
        EXPECT_EQ(d.bound_size, 64u);
        EXPECT_EQ(std::memcmp(d.matrix, reinterpret_cast<const void*>(upload), 64), 0)
            << "the matrix as uploaded, transposed";
        // Transposing moves element r * 4 + c to c * 4 + r, so the x translation at index 12 (r =
        // 3, c = 0) ends up at index 3.
        EXPECT_EQ(d.matrix[3], 10.0f) << "the translation in the last column";
    }
    EXPECT_EQ(instance_state_view().identities, 1u) << "one identity, refreshed by each draw";
}

TEST_F(BackgroundInstances, ARangeTheMotionSmoothingClaimsIsNeverDescribed) {
    const std::vector<RigidObject> group = world.make_group(3);
    const nvn::BindSnapshotHooks real = nvn::bind_snapshot_hooks();
    // Copying the live table and replacing one entry keeps the instance matching installed. The
    // draw could therefore still be described, and the test shows that the claim wins.
    nvn::BindSnapshotHooks claiming = real;
    claiming.motion_claims = &claim_everything;
    nvn::set_bind_snapshot_hooks(claiming);
    for (BindRoad road : {BindRoad::single, BindRoad::array, BindRoad::direct, BindRoad::typed}) {
        SCOPED_TRACE(static_cast<int>(road));
        const Recorded r = draw(group[0], road);
        // Checked first because a list with no bind at all would also leave described false.
        ASSERT_TRUE(r.bound);
        EXPECT_FALSE(r.described);
        EXPECT_EQ(r.mask, nvn::kBindMotionClaimed);
        EXPECT_EQ(instance_state_view().matched_buffers, 0u);
    }
    nvn::set_bind_snapshot_hooks(real);
}

TEST_F(BackgroundInstances, NothingIsPublishedWithoutAFastFrame) {
    const std::vector<RigidObject> group = world.make_group(3);
    // The tick stays at 100 and just the fast bit is cleared, so the missing bit alone accounts
    // for the empty state. The identification must stop before it stores even a candidate.
    set_pacing(100, false);
    const Recorded r = draw(group[0]);
    EXPECT_FALSE(r.described);
    const fast::InstanceStateView v = instance_state_view(group[0].object);
    EXPECT_EQ(v.background_published, 0);
    EXPECT_EQ(v.records, 0u);
    EXPECT_FALSE(v.has_identity);
    EXPECT_FALSE(v.has_candidate);
}

// The first of these after a frame without the fast bit tears background
// state down, the puzzle records with it.
TEST_F(BackgroundInstances, ASlowFrameTearsEverythingDown) {
    const PuzzleObject owner = scene.make(9, 0);
    fast::puzzle_object_register(owner.object);
    const std::vector<RigidObject> puzzle_group = world.make_group(1);
    // Links the drawn object to the registered puzzle object in both directions: the word at 448
    // is the object's sub-object pointer, and the word at 56 of that sub-object points to the
    // instance group. With both in place the draw yields a puzzle record instead of a background
    // one.
    put<uint64_t>(puzzle_group[0].object + 448, owner.sub_object);
    put<uint64_t>(owner.sub_object + 56, puzzle_group[0].group);
    // Each entry is tried as the first handler to run after the slow frame, since any of the four
    // must do the teardown without help from the others. The lambdas capture nothing, so they
    // convert to plain function pointers, and they receive the upload address.
    const struct {
        const char* call;
        void (*run)(uint64_t address);
    } cases[] = {
        {"model begin", [](uint64_t a) { pace::motion_hooks_model(a); }},
        {"constants", [](uint64_t a) { pace::motion_hooks_constants(a, kBuffer, 0x40); }},
        {"draw", [](uint64_t) { pace::motion_hooks_draw(kBuffer, kDrawOffset); }},
        {"match",
         [](uint64_t a) {
             uint8_t out[sizeof(InstanceDescription)];
             fast::instance_match_uniform_range(0x1234, a, 64, out);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // A new group per case, because the previous case's teardown dropped the old identities.
        // The puzzle object is registered once, before the loop, and has to survive all the
        // teardowns for the next case's assertions to hold.
        const std::vector<RigidObject> group = world.make_group(3);
        set_pacing(100, true);
        rigid(group[0].object, 0, group[0].matrices);
        rigid(puzzle_group[0].object, 0, puzzle_group[0].matrices);
        fast::InstanceStateView v = instance_state_view();
        ASSERT_EQ(v.background_published, 1);
        ASSERT_EQ(v.puzzle_published, 1);
        ASSERT_EQ(v.records, 2u) << "one background record, one puzzle record";
        // Changing the pacing clears nothing by itself. The state stays until the next handler
        // sees the missing fast bit, which is the call under test.
        set_pacing(101, false);
        c.run(upload);
        v = instance_state_view();
        EXPECT_EQ(v.background_published, 0);
        EXPECT_EQ(v.identities, 0u);
        EXPECT_EQ(v.candidates, 0u);
        EXPECT_EQ(v.records, 0u);
        EXPECT_EQ(v.puzzle_published, 1) << "the puzzle registry still holds its object";
    }
}

TEST_F(BackgroundInstances, DrawsThatCannotBeInstancesOnlyEraseOverlappingRecords) {
    const std::vector<RigidObject> a = world.make_group(3), b = world.make_group(3);
    const struct {
        const char* rule;
        uint64_t object;
        // An object has three matrices of 64 bytes, so indexes 0 to 2 are valid and 3 is the first
        // one past them.
        uint32_t index;
    } cases[] = {{"index 3", a[0].object, 3}, {"a null object", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        rigid(a[0].object, 0, a[0].matrices);
        rigid(b[0].object, 0, b[0].matrices);
        ASSERT_EQ(instance_state_view().records, 2u);
        // Taken after the two draws because identities outlive the records. The rejected draw must
        // leave this count as it is.
        const size_t identities = instance_state_view().identities;
        // The range starts 32 bytes into a's first matrix, so it overlaps a's record without
        // starting at the same address. This shows that records are erased by overlap, not by an
        // equal address.
        rigid(c.object, c.index, a[0].matrices + 32);
        const fast::InstanceStateView v = instance_state_view(a[0].object);
        EXPECT_EQ(v.records, 1u) << "b's record stays";
        EXPECT_EQ(v.identities, identities);
        EXPECT_FALSE(v.has_candidate);
    }
}

TEST_F(BackgroundInstances, AnObjectListedTwiceOrNotAtAllIsNoCandidate) {
    const std::vector<RigidObject> group = world.make_group(3);
    const struct {
        const char* rule;
        uint64_t member0;
    } cases[] = {{"twice", group[0].object}, {"not at all", group[2].object}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // Members are 8-byte pointers, so these two writes set entries 1 and 0. In the first case
        // both name object 0; in the second both name object 2 and no entry names object 0. Its
        // place in the group is ambiguous or missing, so it is not even kept as a candidate to
        // retry.
        put<uint64_t>(group[0].members + 8, c.member0);
        put<uint64_t>(group[0].members,
                      c.member0 == group[0].object ? group[0].object : group[2].object);
        rigid(group[0].object, 0, group[0].matrices);
        const fast::InstanceStateView v = instance_state_view(group[0].object);
        EXPECT_EQ(v.background_published, 0);
        EXPECT_FALSE(v.has_identity);
        EXPECT_FALSE(v.has_candidate);
    }
}

// Object 0 at the identity turn; its one sibling as each case sets it.
TEST_F(BackgroundInstances, ASiblingMustStandAtThePlaceTurnedDifferently) {
    // A sibling has to pass two tests: its translation is less than 0.001 away, and some 3x3
    // element differs by more than 0.01. Against object 0's identity turn, 1.01 in element 0 is
    // too small a turn, and 2.0 turns enough but stands at the distance limit. The last case, with
    // 0.0009 and 0.02, passes both.
    const struct {
        const char* rule;
        float dx, element0;
        bool published;
    } cases[] = {
        {"every 3x3 difference at most 0.01", 0, 1.01f, false},
        {"a translation 0.001 apart", 0.001f, 2.0f, false},
        {"0.0009 apart, 0.02 in element 0", 0.0009f, 1.02f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        const std::vector<RigidObject> group = world.make_group(2);
        // At x = 0, where 0.001 and 0.0009 are differences as written.
        write_matrix(group[0].matrices, 0, 0);
        // All three of the sibling's matrices get the same values, so the outcome does not depend
        // on which of them is compared.
        for (uint32_t k = 0; k < 3; ++k) {
            write_matrix(group[1].matrices + 64 * k, 0, c.dx);
            // Has to follow write_matrix, which would overwrite element 0.
            put<float>(group[1].matrices + 64 * k, c.element0);
        }
        rigid(group[0].object, 0, group[0].matrices);
        const fast::InstanceStateView v = instance_state_view(group[0].object);
        EXPECT_EQ(v.has_identity, c.published);
        // An object that is well listed but has no sibling yet is kept as a candidate, so here
        // exactly one of the two flags is set.
        EXPECT_EQ(v.has_candidate, !c.published);
    }
}

TEST_F(BackgroundInstances, ACandidateIsRetriedOnceThenLeftAloneUntilItChanges) {
    const std::vector<RigidObject> group = world.make_group(2);
    // With object 0 at the same turn and place, no sibling matrix differs from its own, so the
    // draw leaves a candidate.
    for (uint32_t k = 0; k < 3; ++k) write_matrix(group[1].matrices + 64 * k, 0); // no sibling
    write_matrix(group[0].matrices, 0);
    // Moves to the given tick, draws object 0 once and returns what is then known about it.
    const auto at = [&](uint32_t tick) {
        set_pacing(tick, true);
        rigid(group[0].object, 0, group[0].matrices);
        return instance_state_view(group[0].object);
    };
    fast::InstanceStateView v = at(10);
    ASSERT_TRUE(v.has_candidate);
    EXPECT_EQ(v.candidate.tick, 10u);
    EXPECT_EQ(v.candidate.retried, 0);
    v = at(11);
    EXPECT_EQ(v.candidate.tick, 10u) << "unchanged on the next tick: kept";
    v = at(12);
    // The retry stamps the candidate with its own tick and uses up the single retry. The sibling
    // is still unturned, so it remains a candidate.
    EXPECT_EQ(v.candidate.tick, 12u) << "two ticks later: tried again";
    EXPECT_EQ(v.candidate.retried, 1);
    write_matrix(group[1].matrices, 30); // a sibling now, but left alone
    // Eight ticks later the sibling would qualify, but the retry is spent and the object's own
    // words are unchanged, so the group is not searched again and the stamp stays at 12.
    v = at(20);
    EXPECT_FALSE(v.has_identity);
    EXPECT_EQ(v.candidate.tick, 12u);
    // The word at offset 8 is the owner word, one of the values a candidate is compared by. A
    // change makes the stored candidate stale, so the very next tick identifies the object afresh,
    // with no two-tick wait.
    put<uint64_t>(group[0].object + 8, 0x777); // the owner word changed
    v = at(21);
    EXPECT_TRUE(v.has_identity);
    EXPECT_FALSE(v.has_candidate);
}

// Each table is emptied, not pruned, when an insertion finds it full.
TEST_F(BackgroundInstances, FullTablesAreEmptiedAtTheNextInsertion) {
    for (bool instances : {true, false}) {
        SCOPED_TRACE(instances ? "identities" : "candidates");
        fast::clear_instance_state_for_testing();
        std::vector<uint64_t> drawn;
        // The limit is 4096 entries. The 4096th insertion (k = 4095) still fits; the 4097th finds
        // the table full, empties it and is then stored, so one entry remains and it belongs to
        // the last object drawn.
        for (int k = 0; k < 4097; ++k) {
            const std::vector<RigidObject> pair = world.make_group(2);
            if (!instances) // no sibling
                for (uint32_t m = 0; m < 3; ++m) write_matrix(pair[1].matrices + 64 * m, 0);
            drawn.push_back(pair[0].object);
            rigid(pair[0].object, 0, pair[0].matrices);
            if (k == 4095) {
                const fast::InstanceStateView full = instance_state_view();
                ASSERT_EQ(instances ? full.identities : full.candidates, 4096u);
            }
        }
        const fast::InstanceStateView v = instance_state_view(drawn.back());
        EXPECT_EQ(instances ? v.identities : v.candidates, 1u);
        EXPECT_TRUE(instances ? v.has_identity : v.has_candidate);
    }
}

TEST_F(BackgroundInstances, AKnownInstanceWhoseMatrixMovedIsNeitherRefreshedNorReidentified) {
    const std::vector<RigidObject> group = world.make_group(3);
    rigid(group[0].object, 0, group[0].matrices);
    fast::InstanceStateView before = instance_state_view(group[0].object);
    ASSERT_TRUE(before.has_identity);
    ASSERT_EQ(before.records, 1u);
    // 192 bytes hold three matrices of 64. The word at offset 440 is the object's pointer to them,
    // so the object now disagrees with its stored identity.
    const uint64_t moved = world.allocate(192);
    put<uint64_t>(group[0].object + 440, moved);
    // A new tick makes a refresh visible: it would have changed the identity's pacing word.
    set_pacing(101, true);
    // The draw still passes the old matrix address, which overlaps the record of the first draw.
    // That record is erased and no new one is published, hence the zero below.
    rigid(group[0].object, 0, group[0].matrices);
    const fast::InstanceStateView v = instance_state_view(group[0].object);
    EXPECT_EQ(v.records, 0u);
    ASSERT_TRUE(v.has_identity);
    EXPECT_EQ(v.identity.matrix_array, group[0].matrices);
    EXPECT_EQ(v.identity.pacing_word, before.identity.pacing_word);
    EXPECT_FALSE(v.has_candidate);
}

TEST_F(BackgroundInstances, ABindOfAnotherSizeTakesItsBufferOutOfTheMatchedSet) {
    const std::vector<RigidObject> group = world.make_group(3);
    const uint64_t cb = nvn::test::new_command_buffer();
    ASSERT_TRUE(draw(group[0], BindRoad::single, 0, cb).described);
    ASSERT_EQ(instance_state_view().matched_buffers, 1u);
    // The first pass, with 32 bytes instead of 64, removes the buffer from the set. The second, an
    // empty bind at address 0, checks that a buffer already absent stays out and gets the same
    // answer.
    for (uint64_t size : {uint64_t{32}, uint64_t{0}}) {
        uint8_t out[sizeof(InstanceDescription)];
        // A fill other than zero shows that a failed match clears the output itself and does not
        // just leave it untouched.
        std::memset(out, 0xAA, sizeof out);
        EXPECT_EQ(fast::instance_match_uniform_range(cb, size ? kBufferOffset + kDrawOffset : 0,
                                                     size, out),
                  0);
        const uint8_t zero[sizeof out] = {};
        EXPECT_EQ(std::memcmp(out, zero, sizeof out), 0);
        EXPECT_EQ(instance_state_view().matched_buffers, 0u);
    }
}

TEST_F(BackgroundInstances, ResettingTheLastPuzzleModelEmptiesTheRegistry) {
    const PuzzleObject owner = scene.make(9, 0);
    fast::puzzle_object_register(owner.object);
    const std::vector<RigidObject> drawn = world.make_group(1);
    put<uint64_t>(drawn[0].object + 448, owner.sub_object);
    put<uint64_t>(owner.sub_object + 56, drawn[0].group);
    const std::vector<RigidObject> background = world.make_group(3);
    rigid(drawn[0].object, 0, drawn[0].matrices);
    rigid(background[0].object, 0, background[0].matrices);
    fast::InstanceStateView v = instance_state_view();
    ASSERT_EQ(v.puzzle_published, 1);
    ASSERT_EQ(v.records, 2u);
    // An address that belongs to no registered object must leave the records alone. This separates
    // the effect of the real model's reset below from that of resets in general.
    pace::motion_hooks_object_reset(0x5151); // no captured model
    EXPECT_EQ(instance_state_view().records, 2u);
    pace::motion_hooks_object_reset(owner.model);
    v = instance_state_view();
    EXPECT_EQ(v.puzzle_published, 0);
    // Emptying the registry drops the background record along with the puzzle one, but the
    // background side still counts as published.
    EXPECT_EQ(v.records, 0u);
    EXPECT_EQ(v.background_published, 1);
}

TEST_F(BackgroundInstances, AnObjectResetForgetsItsIdentity) {
    const std::vector<RigidObject> group = world.make_group(3);
    rigid(group[0].object, 0, group[0].matrices);
    rigid(group[1].object, 0, group[1].matrices);
    ASSERT_EQ(instance_state_view().identities, 2u);
    // The two resets cover both keys of an identity: the object's own address here, and its
    // sub-object's address for the second one.
    pace::motion_hooks_object_reset(group[0].object);
    EXPECT_FALSE(instance_state_view(group[0].object).has_identity);
    pace::motion_hooks_object_reset(group[1].sub_object);
    EXPECT_EQ(instance_state_view().identities, 0u);
}

// With match live, for a draw whose upload did not match.
TEST_F(BackgroundInstances, TheFlushAsksWhetherTheCurrentBufferWasMatched) {
    const std::vector<RigidObject> group = world.make_group(3);
    const uint64_t matched = nvn::test::new_command_buffer();
    ASSERT_TRUE(draw(group[0], BindRoad::single, 0, matched).described);
    const uint64_t unmatched = nvn::test::new_command_buffer();
    uint8_t out[sizeof(InstanceDescription)];
    // No upload was captured for this address, so the match fails. It also makes this buffer the
    // one of the last match attempt, which the third case relies on.
    ASSERT_EQ(fast::instance_match_uniform_range(unmatched, 0x99000, 64, out), 0);
    ASSERT_EQ(instance_state_view().match_live, 1);
    pace::motion_hooks_constants(upload, kBuffer, kBufferOffset); // disarmed: unmatched
    ASSERT_EQ(fast::instance_thread_capture().last_upload_matched, 0);
    // The flush answers 0 just when it knows that a bind would bring no description: the current
    // buffer is the one whose last attempt failed. A buffer it knows nothing about gets 1, at the
    // cost of a bind that may be unnecessary.
    const struct {
        const char* rule;
        uint64_t current;
        int flush;
    } cases[] = {
        {"in the matched set", matched, 1},
        {"outside it", 0x7777000, 1},
        {"the last match attempt's", unmatched, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        world.set_current_command_buffer(c.current);
        EXPECT_EQ(pace::motion_hooks_flush(), c.flush);
    }
    // An engine state that cannot be read: match live answers.
    const uint64_t state = world.graphics_state();
    // 0x10 is not readable, so the current command buffer cannot be determined. The flush has to
    // survive the read and fall back on match live, which is 1 here.
    put<uint64_t>(fast::kEngineSingletonPointer, 0x10);
    EXPECT_EQ(pace::motion_hooks_flush(), 1);
    put<uint64_t>(fast::kEngineSingletonPointer, state);
}

TEST_F(BackgroundInstances, ADecommittedSubObjectPageFaultsNothing) {
    const std::vector<RigidObject> group = world.make_group(3);
    // The sub-object gets a page of its own so that it can be taken away without disturbing the
    // rest of the world. Its 320 bytes are copied first, so the object is still identified as
    // before.
    void* page = VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(page, nullptr);
    const uint64_t sub_object = reinterpret_cast<uint64_t>(page);
    std::memcpy(page, reinterpret_cast<const void*>(group[0].sub_object), 320);
    put<uint64_t>(group[0].object + 448, sub_object);
    // Published, then the page goes mid-chain: the upload no longer matches.
    call_guest_function(kRigidDrawFunction, {group[0].object, 0});
    ASSERT_EQ(instance_state_view().records, 1u);
    call_guest_function(kModelBeginFunction, {group[0].matrices});
    // Decommitting keeps the address range reserved, so nothing else can be mapped there and any
    // later read faults. The constants handler must absorb that fault and report an upload that
    // did not match.
    ASSERT_TRUE(VirtualFree(page, 0x1000, MEM_DECOMMIT));
    call_guest_function(kConstantsFunction, {upload, kBuffer, kBufferOffset});
    EXPECT_EQ(fast::instance_thread_capture().last_upload_matched, 0);
    // Drawn again without its page: not published.
    fast::clear_instance_state_for_testing();
    // The state was cleared first, so an identity stored by the earlier draw cannot stand in for
    // one that has to be read from the lost page.
    call_guest_function(kRigidDrawFunction, {group[0].object, 0});
    const fast::InstanceStateView v = instance_state_view(group[0].object);
    EXPECT_EQ(v.background_published, 0);
    EXPECT_EQ(v.records, 0u);
    EXPECT_FALSE(v.has_identity);
    VirtualFree(page, 0, MEM_RELEASE);
}

TEST_F(BackgroundInstances, TheSwitchOffIdentifiesNothing) {
    // Unless the variable is 0, the test is skipped, so a run without it says nothing about the
    // switch. The group below is the kind that other tests see identified, so the empty state
    // comes from the switch.
    if (environment_variable(L"VORELIN_NATIVE_BACKGROUND_INSTANCES") != L"0")
        GTEST_SKIP() << "the run with the switch off";
    const std::vector<RigidObject> group = world.make_group(3);
    rigid(group[0].object, 0, group[0].matrices);
    const fast::InstanceStateView v = instance_state_view(group[0].object);
    EXPECT_EQ(v.background_published, 0);
    EXPECT_FALSE(v.has_identity);
    EXPECT_FALSE(v.has_candidate);
}

// Every description the binds record, checked as it is recorded against the
// guest bytes at its bound address.
std::atomic<uint64_t> checked_descriptions{0}, wrong_descriptions{0};
// Forwards to the real match and compares its result at once, while the calling thread's upload is
// still in place. It reads guest memory at the bound address, so it suits just those draws whose
// bound address is a real one. Failures are counted, not asserted, because it runs on many
// threads.
int checked_match(uint64_t cb, uint64_t address, uint64_t size, uint8_t* out) {
    const int matched = fast::instance_match_uniform_range(cb, address, size, out);
    if (matched) {
        InstanceDescription d;
        std::memcpy(&d, out, sizeof d);
        checked_descriptions.fetch_add(1);
        if (d.bound_address != address ||
            std::memcmp(d.matrix, reinterpret_cast<const void*>(d.bound_address), 64) != 0)
            wrong_descriptions.fetch_add(1);
    }
    return matched;
}

// Eight game threads draw their own groups, which share members with the
// next thread's, while one thread resets objects and one binds ranges of its
// own.
TEST_F(BackgroundInstances, ManyThreadsAtOnce) {
    constexpr int kThreads = 8;
    std::vector<std::vector<RigidObject>> groups;
    for (int t = 0; t < kThreads; ++t) groups.push_back(world.make_group(4, 7 + t));
    // Entry 3 of a four-member list is at byte 24. Sharing an object this way makes neighbouring
    // threads read the same guest object while identifying their own.
    for (int t = 0; t < kThreads; ++t) // the last member is the next thread's first
        put<uint64_t>(groups[t][0].members + 24, groups[(t + 1) % kThreads][0].object);
    const nvn::BindSnapshotHooks real = nvn::bind_snapshot_hooks();
    nvn::BindSnapshotHooks checking = real;
    checking.instance_match = &checked_match;
    nvn::set_bind_snapshot_hooks(checking);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            // 4096 bytes make 64 upload slots of 64 bytes. Each thread has its own block, so no
            // other thread can overwrite an upload before checked_match compares it.
            const uint64_t mine = world.allocate(4096);
            const uint64_t buffer = kBuffer + 0x1000000 * uint64_t(t + 1);
            const uint64_t cb = nvn::test::new_command_buffer();
            for (int step = 0; step < 400; ++step) {
                // Objects 0 to 2 only: the list entry of the fourth was replaced by the next
                // thread's object.
                const RigidObject& o = groups[t][random() % 3];
                const uint64_t up = mine + 64 * (random() % 64);
                const uint64_t draw_offset = 0x100;
                nvn::begin_recording(cb);
                // The bound address is the upload's own: its bytes can be read.
                InstanceWorld::Draw d{cb,
                                      up,
                                      buffer,
                                      up - draw_offset,
                                      draw_offset,
                                      uint32_t(random() % 3),
                                      BindRoad(random() % 4)};
                world.run_chain(o, d);
                nvn::end_recording(cb, 0);
            }
        });
    // Resets take in the fourth object too, and can fall between any two steps of a draw. A draw
    // may then lose its description, but it must not record a wrong one.
    std::thread resetter([&] {
        std::mt19937 random(99);
        while (!stop.load()) {
            const auto& g = groups[random() % kThreads];
            pace::motion_hooks_object_reset(g[random() % 4].object);
            Sleep(0);
        }
    });
    // These buffers and low addresses belong to no upload, so the match attempts fail and compete
    // with the drawing threads for the shared matched set.
    std::thread binder([&] {
        std::mt19937 random(98);
        while (!stop.load()) {
            uint8_t out[sizeof(InstanceDescription)];
            fast::instance_match_uniform_range(0x5000 + random() % 4, 0x100 + 64 * (random() % 8),
                                               64, out);
            pace::motion_hooks_flush();
        }
    });
    // The drawing threads end by themselves after 400 steps. The other two run until stop is set,
    // so setting it after these joins keeps them active for the whole drawing phase.
    for (std::thread& t : threads) t.join();
    stop = true;
    resetter.join();
    binder.join();
    // Restored once no thread is left that could call through the hook table.
    nvn::set_bind_snapshot_hooks(real);
    // Guards against an empty pass: without a single description, the count of wrong ones would be
    // zero as well.
    EXPECT_GT(checked_descriptions.load(), 0u);
    EXPECT_EQ(wrong_descriptions.load(), 0u);
}

// Game threads run the handlers on through the C runtime's exit, while the
// exit runs static destructors: the state outlives them.
TEST_F(BackgroundInstances, DISABLED_ExitWhileGameThreadsDraw) {
    static std::atomic<uint64_t> steps{0};
    for (int t = 0; t < 4; ++t) {
        // Never destroyed: the threads outlive this frame.
        const auto& group = *new std::vector<RigidObject>(world.make_group(3, 20 + t));
        const uint64_t mine = world.allocate(64), buffer = kBuffer + 0x10000 * uint64_t(t);
        // The thread objects are leaked on purpose, since destroying a joinable std::thread
        // terminates the process. The loop has no end, so the threads are still inside the
        // handlers when the exit begins.
        new std::thread([&group, mine, buffer] {
            for (uint64_t n = 0;; ++n) {
                const RigidObject& o = group[n % 3];
                pace::motion_hooks_rigid(o.object, 0, o.matrices);
                pace::motion_hooks_model(o.matrices);
                float m[16], transposed[16];
                std::memcpy(m, reinterpret_cast<const void*>(o.matrices), sizeof m);
                for (int r = 0; r < 4; ++r)
                    for (int c = 0; c < 4; ++c) transposed[c * 4 + r] = m[r * 4 + c];
                std::memcpy(reinterpret_cast<void*>(mine), transposed, sizeof transposed);
                // The offset is the upload's address less 0x100, and the draw adds 0x100 back. The
                // bound address is therefore the upload itself, the same one passed to the match
                // below.
                pace::motion_hooks_constants(mine, buffer, mine - 0x100);
                if (pace::motion_hooks_flush()) pace::motion_hooks_draw(buffer, 0x100);
                uint8_t out[sizeof(InstanceDescription)];
                fast::instance_match_uniform_range(buffer, mine, 64, out);
                steps.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    while (steps.load(std::memory_order_relaxed) < 2000) Sleep(1);
    // Reached after 2000 steps in total, so the handlers are known to be running. Status 7 differs
    // from the 0 and 1 a test program normally returns, so the parent can tell this exit from an
    // ordinary end of the run.
    finish_process(7);
}

TEST(BackgroundInstancesExit, TheProcessEndsWithItsStatusWhileGameThreadsDraw) {
    // The test body ends its process, so it has to run in a child. Whether a thread is inside a
    // handler at the critical moment is a matter of timing, hence the 20 runs; a crash or a
    // hang-up during exit would show as another status.
    for (int run = 0; run < 20; ++run) {
        const ChildResult r =
            run_this_test(L"BackgroundInstances.DISABLED_ExitWhileGameThreadsDraw");
        ASSERT_EQ(r.exit_code, 7u) << "run " << run << ": " << r.output;
    }
}

} // namespace
} // namespace nx::test
