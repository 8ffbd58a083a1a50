// Tower-mode node smoothing over climbers built at the game's addresses: who
// is recognised, how a node's keys are blended between ticks, what restarts
// the histories, and the rewrite of a mesh's rigid matrix.
#include "nx/pace/tower_mode.h"

#include "nx/pace/actor_smoother.h"
#include "nx/pace/pace.h"

#include "actor_fixture.h"
#include "nx/pace/actor_snapshot.h"
#include "nx/pace/clock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace nx::pace;
using fixture::ActorWorld;
using fixture::Character;

template <typename T> void put(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

float* matrix_at(uint64_t address) {
    return reinterpret_cast<float*>(address);
}

// A node's guest matrix: column-major, translation in entries 12 to 14.
void set_translation(uint64_t node, float x, float y, float z) {
    float* m = matrix_at(node + tower_layout::kNodeMatrix);
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1};
    std::memcpy(m, identity, sizeof identity);
}

float shown_x(uint64_t answer) {
    return matrix_at(answer)[12];
}

class TowerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fixture::set_high_frame_rate(true);
        table_ = world_.allocate(0x20);
        put<uint64_t>(actor_layout::kPlayerTable, table_);
        fixture::feed_to_next_tick();
    }
    void TearDown() override {
        // A frame without the short bit empties the slots for the next test.
        put<uint64_t>(actor_layout::kPlayerTable, 0);
        fixture::set_high_frame_rate(false);
        fixture::feed_frame_30();
        zikkar_node_tracked(climber_.parent);
    }

    Character climber(uint32_t index, int32_t kind, int32_t variant, uint32_t bones,
                      bool world_space) {
        Character c{};
        c.actor = world_.allocate(0x40);
        put<uint64_t>(c.actor, actor_layout::kPlayerClass);
        put<uint64_t>(c.actor + actor_layout::kActorModel,
                      world_.build_model(kind, variant, bones, c));
        put<uint8_t>(c.model + tower_layout::kModelWorldFlags, world_space ? 0x80 : 0);
        set_translation(c.node, 0, 0, 0);
        put<uint64_t>(table_ + 8 * index, c.actor);
        climber_ = c;
        return c;
    }

    uint64_t node(float x) {
        const uint64_t n = world_.allocate(0x60);
        set_translation(n, x, 0, 0);
        return n;
    }

    ActorWorld world_;
    uint64_t table_ = 0;
    Character climber_{};
};

TEST_F(TowerTest, OnlyTheClimbersOfTheTableAreTracked) {
    struct Case {
        int32_t kind, variant;
        uint32_t bones;
        int tracked;
    };
    for (const Case c : {Case{5, 30, 249, 1}, Case{5, 30, 248, 0}, Case{2, 31, 74, 1},
                         Case{2, 31, 91, 0}, Case{2, 32, 91, 0}, Case{2, 10, 89, 0}}) {
        const Character ch = climber(0, c.kind, c.variant, c.bones, true);
        fixture::feed_frame_120();
        EXPECT_EQ(zikkar_node_tracked(ch.parent), c.tracked)
            << c.kind << "/" << c.variant << " with " << c.bones << " bones";
    }
}

// The game moves the node by 4 units at every tick: in the frames after a
// change it is shown travelling from the previous key to the current one.
TEST_F(TowerTest, ANodeChangingOncePerTickIsBlendedOverTheNextTick) {
    const Character ch = climber(1, 5, 30, 249, true);
    const uint64_t bone = node(0);
    float key = 0;
    std::vector<float> shown;
    for (int frame = 0; frame < 16; ++frame) {
        const PacingWord w = fixture::feed_frame_120();
        if (tick_due() && frame > 0) set_translation(bone, key += 4, 0, 0);
        ASSERT_TRUE(pacing_short_frame(w));
        ASSERT_EQ(zikkar_node_tracked(ch.parent), 1);
        const uint64_t answer = zikkar_node_lookup(ch.parent, bone);
        shown.push_back(answer == bone + tower_layout::kNodeMatrix ? -1000 : shown_x(answer));
    }
    // Once two keys exist every in-between frame is blended: three of four
    // frames of each later tick lie strictly between the two keys.
    int blended = 0;
    for (size_t i = 8; i < shown.size(); ++i)
        if (shown[i] > -1000) ++blended;
    EXPECT_GE(blended, 6);
    for (size_t i = 9; i < shown.size(); ++i) {
        if (shown[i] > -1000 && shown[i - 1] > -1000) {
            EXPECT_NEAR(shown[i] - shown[i - 1], 1, 1e-4) << i;
        }
    }
}

TEST_F(TowerTest, ChangesTooCloseOrTooFarAreShownAsTheGameWroteThem) {
    const Character ch = climber(0, 2, 31, 74, true);
    const uint64_t busy = node(0), jumper = node(0);
    float x = 0, far = 0;
    for (int frame = 0; frame < 24; ++frame) {
        fixture::feed_frame_120();
        // One moves a little every frame; the other jumps 300 units each tick.
        set_translation(busy, x += 1, 0, 0);
        if (tick_due()) set_translation(jumper, far += 300, 0, 0);
        if (frame < 8) {
            zikkar_node_lookup(ch.parent, busy);
            zikkar_node_lookup(ch.parent, jumper);
            continue;
        }
        EXPECT_EQ(zikkar_node_lookup(ch.parent, busy), busy + tower_layout::kNodeMatrix) << frame;
        EXPECT_EQ(zikkar_node_lookup(ch.parent, jumper), jumper + tower_layout::kNodeMatrix)
            << frame;
    }
}

TEST_F(TowerTest, AFrameWithoutTheShortBitEmptiesBothSlots) {
    const Character a = climber(0, 5, 30, 249, true);
    fixture::feed_frame_120();
    ASSERT_EQ(zikkar_node_tracked(a.parent), 1);
    const uint64_t bone = node(0);
    zikkar_node_lookup(a.parent, bone);
    ASSERT_EQ(tower_view().node_histories[0], 1u);
    const uint64_t generation = tower_view().generations[0];

    fixture::set_high_frame_rate(false);
    fixture::feed_frame_30();
    EXPECT_EQ(zikkar_node_tracked(a.parent), 0);
    TowerView v = tower_view();
    EXPECT_EQ(v.tracked_parents[0], 0u);
    EXPECT_EQ(v.node_histories[0], 0u);

    fixture::set_high_frame_rate(true);
    fixture::feed_frame_120();
    EXPECT_EQ(zikkar_node_tracked(a.parent), 1);
    EXPECT_NE(tower_view().generations[0], generation);
}

TEST_F(TowerTest, MoreThan2048NodesEmptyTheMap) {
    const Character ch = climber(0, 5, 30, 249, true);
    fixture::feed_frame_120();
    for (int i = 0; i < 2049; ++i) zikkar_node_lookup(ch.parent, node(float(i)));
    ASSERT_EQ(tower_view().node_histories[0], 2049u);
    zikkar_node_lookup(ch.parent, node(0));
    EXPECT_EQ(tower_view().node_histories[0], 1u);
}

TEST_F(TowerTest, AWorldSpaceChangeRestartsTheHistories) {
    const Character ch = climber(0, 5, 30, 249, true);
    fixture::feed_frame_120();
    zikkar_node_lookup(ch.parent, node(0));
    ASSERT_EQ(tower_view().node_histories[0], 1u);
    put<uint8_t>(ch.model + tower_layout::kModelWorldFlags, 0);
    fixture::feed_frame_120();
    zikkar_node_tracked(ch.parent);
    EXPECT_EQ(tower_view().world_space[0], 0);
    EXPECT_EQ(tower_view().node_histories[0], 0u);
}

// With nodes in world space 0, a limb held still relative to a climber that
// moves 4 units a tick is shown where the climber's blended matrix takes it.
TEST_F(TowerTest, AStillLimbFollowsTheClimbersBlend) {
    const Character ch = climber(0, 5, 30, 249, false);
    const uint64_t limb = node(10);
    float x = 0;
    int followed = 0;
    for (int frame = 0; frame < 20; ++frame) {
        fixture::feed_frame_120();
        if (tick_due() && frame > 0) {
            x += 4;
            set_translation(ch.node, x, 0, 0);
            set_translation(limb, x + 10, 0, 0);
        }
        const uint64_t answer = zikkar_node_lookup(ch.parent, limb);
        if (frame < 8 || answer == limb + tower_layout::kNodeMatrix) continue;
        // Between the climber's previous key and its current one, offset by 10.
        const float shown = shown_x(answer);
        EXPECT_GE(shown, x - 4 + 10 - 1e-3f);
        EXPECT_LT(shown, x + 10);
        ++followed;
    }
    EXPECT_GE(followed, 6);
}

TEST_F(TowerTest, AMeshOfATrackedParentHasItsRigidMatrixRewritten) {
    const Character ch = climber(0, 5, 30, 249, true);
    const uint64_t bone = node(0);
    const uint64_t mesh = world_.allocate(0x1d0), table = world_.allocate(3 * 64);
    put<uint64_t>(mesh + tower_layout::kMeshNode, bone);
    put<uint64_t>(mesh + tower_layout::kMeshRigidTable, table);
    put<uint64_t>(mesh + tower_layout::kMeshParent, ch.parent);
    float key = 0;
    int rewritten = 0, refused = 0;
    for (int frame = 0; frame < 16; ++frame) {
        fixture::feed_frame_120();
        if (tick_due() && frame > 0) set_translation(bone, key += 4, 0, 0);
        const uint64_t rigid = table + 64;
        std::memcpy(matrix_at(rigid), matrix_at(bone + tower_layout::kNodeMatrix), 64);
        // A mesh flagged as refusing keeps the game's matrix.
        put<uint32_t>(mesh + tower_layout::kMeshFlags, (frame & 1) ? 0x100 : 0);
        zikkar_interpolate_nodes(mesh, 1, rigid);
        const bool changed = std::memcmp(matrix_at(rigid), matrix_at(bone + 0x20), 64) != 0;
        if (frame & 1)
            refused += changed;
        else
            rewritten += changed;
    }
    EXPECT_EQ(refused, 0);
    EXPECT_GE(rewritten, 2);
    EXPECT_GE(tower_view().rigid_records, 1u);
}

// A tracked climber's rigid matrix followed through the game's load, transposed
// upload and bind: the graphics layer's question is answered 1, and 0 once
// the climber's slot holds another generation.
TEST_F(TowerTest, ARewrittenMatrixUploadedAndBoundIsOwned) {
    const Character ch = climber(0, 5, 30, 249, true);
    const uint64_t bone = node(0);
    const uint64_t mesh = world_.allocate(0x1d0), table = world_.allocate(64),
                   block = world_.allocate(0x100);
    put<uint64_t>(mesh + tower_layout::kMeshNode, bone);
    put<uint64_t>(mesh + tower_layout::kMeshRigidTable, table);
    put<uint64_t>(mesh + tower_layout::kMeshParent, ch.parent);
    constexpr uint64_t kKey = 0x7100004000, kOffset = 0x40;
    const uint64_t constant = block + kOffset;
    auto draw = [&] {
        std::memcpy(matrix_at(table), matrix_at(bone + tower_layout::kNodeMatrix), 64);
        zikkar_interpolate_nodes(mesh, 0, table);
        const bool rewritten =
            std::memcmp(matrix_at(table), matrix_at(bone + tower_layout::kNodeMatrix), 64) != 0;
        motion_hooks_model(table);
        float* c = matrix_at(constant);
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) c[4 * r + k] = matrix_at(table)[4 * k + r];
        motion_hooks_constants(constant, kKey, kOffset);
        motion_hooks_draw(kKey, block);
        return std::pair{rewritten, motion_hooks_query(constant, 64)};
    };
    // Every matrix of a tracked climber's mesh is recorded, rewritten or not.
    int rewritten_frames = 0;
    float key = 0;
    for (int frame = 0; frame < 12; ++frame) {
        fixture::feed_frame_120();
        if (tick_due() && frame > 0) set_translation(bone, key += 4, 0, 0);
        const auto [rewritten, answer] = draw();
        EXPECT_EQ(answer, 1) << frame;
        rewritten_frames += rewritten;
    }
    ASSERT_GE(rewritten_frames, 2);

    // The same upload and bind against the record of a replaced generation.
    fixture::feed_frame_120();
    zikkar_interpolate_nodes(mesh, 0, table);
    const uint64_t old = tower_view().generations[0];
    climber(0, 5, 30, 249, true);
    fixture::feed_frame_120();
    zikkar_node_tracked(climber_.parent);
    ASSERT_NE(tower_view().generations[0], old);
    motion_hooks_model(table);
    motion_hooks_constants(constant, kKey, kOffset);
    motion_hooks_draw(kKey, block);
    EXPECT_EQ(motion_hooks_query(constant, 64), 0);
}

} // namespace
