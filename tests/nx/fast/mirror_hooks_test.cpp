// The mirror's hooks, the facing angle's smoothing, the draw-site handlers and
// the transform lookup, over a synthetic world of the game's objects; the
// hooks are called as the game's hooked functions would call them.
#include "guest/model_world.h"
#include "nx/fast/angle_smoother.h"
#include "nx/fast/fast_paths.h"
#include "nx/fast/front_end_state.h"
#include "nx/fast/mirror.h"
#include "nx/fast/mirror_draw.h"
#include "nx/fast/mirror_hooks.h"
#include "nx/fast/model_mirror.h"
#include "nx/nvn/cmd/transform_snapshot.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/pace/thread_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace nx::fast;
using world::get;
using world::Model;
using world::put;
using world::World;

uint32_t bits(float f) {
    return std::bit_cast<uint32_t>(f);
}

// A pacing word of a fast frame: the tick above, the fraction's float bits
// below the fast bit.
uint64_t fast_word(uint32_t tick, float fraction) {
    return (uint64_t{tick} << 32) | 0x80000000u | bits(fraction);
}
uint64_t tick_word(uint32_t tick) {
    return uint64_t{tick} << 32;
}

const SmootherKey kKey{0x5000, 0x6000, 0x7000, 0x8000, 9};

class Smoother : public ::testing::Test {
protected:
    void SetUp() override { reset_angle_smoother(); }
    void TearDown() override { reset_angle_smoother(); }
    uint32_t step(uint64_t word, float target, uint32_t current = 0x11111111,
                  const SmootherKey& key = kKey) {
        return smooth_model_angle(key, word, bits(target), current, kDegreeToRadianBits,
                                  bits(1 / 60.0f));
    }
};

TEST_F(Smoother, TheWorkedExampleInterpolatesBetweenTicks) {
    EXPECT_EQ(step(fast_word(10, 0.1f), 20), 0x11111111u);
    EXPECT_EQ(step(fast_word(11, 0.5f), 30), 0x3EDF66F3u);              // 25 degrees
    EXPECT_EQ(step(fast_word(11, 0.75f), 30), 0x3EF5BE0Bu);             // 27.5 degrees
    EXPECT_EQ(step(fast_word(11, 0.75f), 30, 0x22222222), 0x3EF5BE0Bu); // the stored result
    // A frame that advanced no time, just after, repeats it.
    EXPECT_EQ(smooth_model_angle(kKey, fast_word(11, 0.75f) & ~uint64_t{0x80000000u}, bits(30),
                                 0x33333333, kDegreeToRadianBits, 0),
              0x3EF5BE0Bu);
}

TEST_F(Smoother, ATurnAcrossZeroTakesTheShortWay) {
    step(fast_word(10, 0.1f), 350);
    EXPECT_EQ(step(fast_word(11, 0.5f), 10), 0x40C90FDBu); // 360 degrees, not 180
    reset_angle_smoother();
    step(fast_word(10, 0.1f), 10);
    EXPECT_EQ(step(fast_word(11, 0.5f), 350), 0u); // 0 degrees, the other way round
}

TEST_F(Smoother, RejectedStepsPassTheAngleThrough) {
    const struct {
        const char* what;
        uint64_t second_word;
        bool entry_kept;
    } cases[] = {
        {"a word going back", fast_word(9, 0.5f), false},
        {"a tick gap of 2 resets", fast_word(12, 0.5f), true},
        {"a slow frame", tick_word(11), false},
    };
    for (const auto& c : cases) {
        reset_angle_smoother();
        step(fast_word(10, 0.1f), 20);
        EXPECT_EQ(step(c.second_word, 30, 0x44444444), 0x44444444u) << c.what;
        const SmootherEntry* e = angle_smoother().find(kKey);
        EXPECT_EQ(e != nullptr, c.entry_kept) << c.what;
        if (e) {
            EXPECT_EQ(e->interpolating, 0) << c.what;
        }
    }
}

TEST_F(Smoother, A33rdModelPassesThroughAndAnotherKeyOfTheInstanceReplacesIt) {
    for (uint64_t i = 0; i < kSmootherEntries; ++i) {
        SmootherKey key = kKey;
        key.instance = 0x10000 + 16 * i;
        step(fast_word(10, 0.1f), 20, 1, key);
    }
    EXPECT_EQ(angle_smoother().count, kSmootherEntries);
    step(fast_word(10, 0.1f), 20, 1);
    EXPECT_EQ(angle_smoother().find(kKey), nullptr);
    EXPECT_EQ(step(fast_word(11, 0.5f), 30, 7), 7u);

    SmootherKey changed = kKey;
    changed.instance = 0x10000;
    changed.identity_stamp = 99;
    step(fast_word(10, 0.1f), 20, 1, changed);
    EXPECT_EQ(angle_smoother().count, kSmootherEntries); // the old key of 0x10000 went first
    drop_smoother_entries(0x10000);
    EXPECT_EQ(angle_smoother().count, kSmootherEntries - 1);
}

TEST(ForgetSceneObject, ClearsOnlyTheKeysRecordsAndKeepsTheKey) {
    auto& records = nx::pace::pace_thread_state().position_smoothing;
    for (uint32_t i = 0; i < nx::pace::kPositionSmoothingRecords; ++i)
        records[i] = {i % 2 ? 0x9000u : 0xA000u + i, 1};
    forget_scene_object(0x9000);
    for (uint32_t i = 0; i < nx::pace::kPositionSmoothingRecords; ++i) {
        EXPECT_EQ(records[i].valid, i % 2 ? 0u : 1u) << i;
        EXPECT_EQ(records[i].key, i % 2 ? 0x9000u : 0xA000u + i) << i;
    }
    forget_scene_object(0xB000);
    EXPECT_EQ(records[0].valid, 1u);
}

// --- The whole chain, over the world ---

class Hooks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(world_.ok());
        reset_model_object_table();
        reset_mirror();
        character_model_mirror().registry.entries.clear();
    }
    void TearDown() override {
        reset_model_object_table();
        reset_mirror();
        character_model_mirror().registry.entries.clear();
    }

    // A first-kind model brought into the mirror through its hooks: track,
    // bind, link and every pass of every drawn mesh.
    Model mirrored() {
        Model m = world_.add_model(0);
        mirror_track_object(m.instance);
        bind(m);
        link(m);
        EXPECT_NE(find_slot(m.instance), nullptr);
        for (size_t i = 0; i < m.blocks.size(); ++i)
            for (uint64_t p = 0; p < 3; ++p) {
                write_matrix(m.blocks[i] + 64 * p, static_cast<float>(i * 3 + p));
                mirror_rigid(m.meshes[i], p, m.blocks[i] + 64 * p);
            }
        return m;
    }
    // Mirrored, its second mesh's first pass holding the first mesh's matrix,
    // confirmed by a fast frame's refresh.
    Model mirrored_sharing_a_matrix() {
        const Model m = mirrored();
        if (m.blocks.size() < 2) return m;
        std::memcpy(reinterpret_cast<void*>(m.blocks[1]), reinterpret_cast<void*>(m.blocks[0]), 64);
        mirror_rigid(m.meshes[1], 0, m.blocks[1]);
        refresh(m, fast_word(10, 0.1f));
        return m;
    }
    // The game loads the model file again.
    void bind(const Model& m) {
        const KnownModelFile& row = *m.row;
        const uint64_t name = world_.alloc(row.name_length + 1);
        std::memcpy(reinterpret_cast<void*>(name), row.name, row.name_length);
        mirror_bind_gfs_file(m.owner, m.resource, name, row.number, row.variant, row.form);
    }
    static void link(const Model& m) {
        mirror_link_objects(m.owner, m.instance, m.node, m.list_end);
    }
    static void write_matrix(uint64_t at, float seed) {
        for (int i = 0; i < 16; ++i) put<float>(at + 4 * i, seed * 100 + i);
    }
    static void write_transposed(uint64_t at, uint64_t matrix) {
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                put<uint32_t>(at + 4 * (r * 4 + c), get<uint32_t>(matrix + 4 * (c * 4 + r)));
    }
    static uint32_t refresh(const Model& m, uint64_t word, float target = 20,
                            uint32_t current = 0x11111111, uint64_t kind = kKindAddressFirst,
                            uint32_t paused = 0) {
        return mirror_refresh_object(m.instance, m.owner, kind, word, bits(target), current,
                                     kDegreeToRadianBits, paused, 1, bits(1 / 60.0f));
    }
    // The draw path of one model matrix: model begin, its transposed copy
    // written at the constant buffer's offset, the draw query and the bind.
    // Whether the query asked for a rebind.
    bool draw(const Model& m, uint64_t command_buffer, uint64_t buffer, uint64_t base,
              uint64_t offset) {
        mirror_model_begin(m.blocks[0]);
        write_transposed(base + offset, m.blocks[0]);
        mirror_constants(base + offset, buffer, offset, 1);
        const bool rebind = mirror_draw_query(command_buffer);
        mirror_draw(command_buffer, buffer, base, offset);
        return rebind;
    }
    World world_;
};

TEST_F(Hooks, TheWholeChainOwnsTheUpload) {
    const Model m = mirrored();
    ASSERT_EQ(refresh(m, fast_word(10, 0.1f)), 0x11111111u); // confirms the slot
    SlotStatus status{};
    ASSERT_TRUE(slot_status(m.instance, status));
    EXPECT_EQ(status.confirmed, 1u);
    EXPECT_EQ(status.outcome, 1);
    EXPECT_EQ(status.smoothed_steps, 1u);

    const uint64_t base = world_.alloc(4096), buffer = world_.alloc(16), cb = world_.alloc(64);
    EXPECT_TRUE(draw(m, cb, buffer, base, 256));
    uint8_t out[kTransformRecordSize];
    ASSERT_EQ(mirror_lookup_transform(cb, base + 256, 64, out), 1);
    TransformOwnerRecord record;
    std::memcpy(&record, out, sizeof record);
    EXPECT_EQ(record.instance, m.instance);
    EXPECT_EQ(record.instance_inner, m.instance + 16);
    EXPECT_EQ(record.owner, m.owner);
    EXPECT_EQ(record.mesh, m.meshes[0]);
    EXPECT_EQ(record.pass, 0);
    EXPECT_EQ(record.one, 1);
    EXPECT_EQ(record.address, base + 256);
    EXPECT_EQ(record.size, 64u);
    EXPECT_EQ(std::memcmp(record.matrix, reinterpret_cast<void*>(base + 256), 64), 0);
    // The pending draw is spent.
    EXPECT_EQ(mirror_lookup_transform(cb, base + 256, 64, out), 0);

    // The command recording asks through the hook the program's wiring set,
    // and tags the bind with the owner record.
    draw(m, cb, buffer, base, 256);
    nx::nvn::Cmd bind{};
    bind.op = static_cast<uint8_t>(nx::nvn::CmdOp::BindUniformBuffers);
    bind.a0 = base + 256;
    bind.a1 = 64;
    uint8_t payload[kTransformRecordSize];
    ASSERT_EQ(nx::nvn::capture_transform_snapshot(cb, bind, payload), 1);
    EXPECT_EQ(std::memcmp(&bind.mask, "R30C", 4), 0);
    std::memcpy(&record, payload, sizeof record);
    EXPECT_EQ(record.instance, m.instance);
    EXPECT_EQ(record.address, base + 256);

    // Replayed inside a pass, as the program's wiring numbers them, the bind
    // leaves the record for the draws of that pass; outside one it does not.
    nx::nvn::ReplayHooks replay{};
    replay.replay_pass = &current_replay_pass;
    nx::nvn::set_replay_hooks(replay);
    nx::nvn::CmdList list;
    list.payloads.emplace_back(payload, payload + sizeof payload);
    bind.payload_index = 0;
    list.commands.push_back(bind);
    nx::nvn::TargetSet targets{};
    const nx::nvn::MirrorTransformCapture& kept = nx::nvn::fast_path_captures().transform;
    nx::nvn::replay_command(VK_NULL_HANDLE, bind, list, targets);
    EXPECT_EQ(kept.valid, 0u) << "no replay pass is current";
    const uint64_t outer = begin_replay_pass();
    nx::nvn::replay_command(VK_NULL_HANDLE, bind, list, targets);
    ASSERT_EQ(kept.valid, 1u);
    EXPECT_EQ(kept.pass, current_replay_pass());
    EXPECT_NE(kept.pass, 0u);
    EXPECT_EQ(std::memcmp(kept.head, payload, sizeof kept.head), 0);
    EXPECT_EQ(kept.address, base + 256);
    EXPECT_EQ(kept.kind, 0u);
    EXPECT_EQ(std::memcmp(kept.tail, reinterpret_cast<void*>(base + 256), 64), 0);
    restore_replay_pass(outer);
    nx::nvn::set_replay_hooks({});
}

TEST_F(Hooks, EachBrokenStageAnswersNone) {
    const Model m = mirrored();
    refresh(m, fast_word(10, 0.1f));
    const uint64_t base = world_.alloc(4096), buffer = world_.alloc(16), cb = world_.alloc(64);
    const uint8_t zero[kTransformRecordSize] = {};
    uint8_t out[kTransformRecordSize];
    const struct {
        const char* what;
        void (*breaks)(const Model&, uint64_t cb, uint64_t buffer, uint64_t base);
        uint64_t size = 64;
    } cases[] = {
        {"size 32", [](const Model&, uint64_t, uint64_t, uint64_t) {}, 32},
        {"overwritten constants",
         [](const Model&, uint64_t, uint64_t, uint64_t base) { put<uint32_t>(base + 256, 7); }},
        {"the buffer initialised",
         [](const Model&, uint64_t, uint64_t buffer, uint64_t) { mirror_forget_buffer(buffer); }},
        {"the command buffer begins recording",
         [](const Model&, uint64_t cb, uint64_t, uint64_t) { mirror_forget_command_buffer(cb); }},
        {"a new base at the draw site",
         [](const Model&, uint64_t cb, uint64_t buffer, uint64_t base) {
             mirror_draw(cb, buffer, base + 64, 192);
         }},
        {"a rigid write at pass 1's address with index 0",
         [](const Model& m, uint64_t, uint64_t, uint64_t) {
             mirror_rigid(m.meshes[0], 0, m.blocks[0] + 64);
         }},
    };
    for (const auto& c : cases) {
        Model again = m;
        if (!find_slot(m.instance)) { // the purge case leaves the model to be rebuilt
            link(m);
            for (size_t i = 0; i < m.blocks.size(); ++i)
                for (uint64_t p = 0; p < 3; ++p) mirror_rigid(m.meshes[i], p, m.blocks[i] + 64 * p);
            refresh(m, fast_word(10, 0.1f));
        }
        EXPECT_TRUE(draw(again, cb, buffer, base, 256)) << c.what;
        c.breaks(m, cb, buffer, base);
        std::memset(out, 0xAA, sizeof out);
        EXPECT_EQ(mirror_lookup_transform(cb, base + 256, c.size, out), 0) << c.what;
        EXPECT_EQ(std::memcmp(out, zero, sizeof out), 0) << c.what;
        EXPECT_EQ(character_model_mirror().lookup_hits.count(cb)
                      ? character_model_mirror().lookup_hits[cb]
                      : 0,
                  0)
            << c.what;
    }
    // The rigid case purged the model.
    EXPECT_EQ(find_slot(m.instance), nullptr);
}

TEST_F(Hooks, ConstantsEqualToTheMatrixItselfAreNotLinked) {
    const Model m = mirrored();
    refresh(m, fast_word(10, 0.1f));
    const uint64_t base = world_.alloc(4096), buffer = world_.alloc(16);
    mirror_model_begin(m.blocks[0]);
    std::memcpy(reinterpret_cast<void*>(base), reinterpret_cast<void*>(m.blocks[0]), 64);
    mirror_constants(base, buffer, 0, 1);
    EXPECT_TRUE(character_model_mirror().constants_links.empty());
    mirror_rigid(m.meshes[0], 3, m.blocks[0]); // a fourth pass: ignored
    EXPECT_NE(find_slot(m.instance), nullptr);
}

// The same buffer range written from another place: the link moves there,
// and the old place no longer names it. Written again at its new place, the
// link takes the new value where it lies.
TEST_F(Hooks, ALinkFollowsItsRangeToANewConstantsAddress) {
    const Model m = mirrored();
    refresh(m, fast_word(10, 0.1f));
    const uint64_t base = world_.alloc(4096), other = world_.alloc(4096), buffer = world_.alloc(16),
                   cb = world_.alloc(64);
    const ConstantsLinks& links = character_model_mirror().constants_links;
    for (const uint64_t at : {base, other, other}) {
        mirror_model_begin(m.blocks[0]);
        write_transposed(at + 256, m.blocks[0]);
        mirror_constants(at + 256, buffer, 256, 1);
        ASSERT_EQ(links.size(), 1u);
        ASSERT_NE(links.at_address(at + 256), nullptr);
    }
    EXPECT_EQ(links.at_address(base + 256), nullptr);
    EXPECT_TRUE(mirror_draw_query(cb));
    mirror_draw(cb, buffer, other, 256);
    uint8_t out[kTransformRecordSize];
    EXPECT_EQ(mirror_lookup_transform(cb, other + 256, 64, out), 1);
}

// A command buffer's pending draw comes from the constants on one upload and
// from the pass record on the next (the constants site skipped), and the two
// expect the bound bytes differently: transposed from the pass record, as
// they are from the constants. Each upload must be judged by its own road,
// whichever earlier draw's place in the map it takes.
TEST_F(Hooks, APendingDrawFollowsItsOwnRoadWhateverDrawCameBefore) {
    const Model m = mirrored();
    refresh(m, fast_word(10, 0.1f));
    const uint64_t base = world_.alloc(4096), buffer = world_.alloc(16), cb = world_.alloc(64);
    uint8_t out[kTransformRecordSize];
    const auto from_pass_record = [&] {
        mirror_model_begin(m.blocks[0]);
        EXPECT_TRUE(mirror_draw_query(cb));
        mirror_draw(cb, buffer, base, 256);
        return mirror_lookup_transform(cb, base + 256, 64, out);
    };
    // The same draw bound again, with neither a model begin nor constants
    // in between: the refresh left the thread the record it bound, with the
    // bytes it found bound, whichever road it came by.
    const auto bound_again = [&] {
        EXPECT_TRUE(mirror_draw_query(cb));
        mirror_draw(cb, buffer, base, 256);
        return mirror_lookup_transform(cb, base + 256, 64, out);
    };
    const auto no_draw = [&] {
        mirror_model_begin(0);
        mirror_draw_query(cb); // nothing captured: the pending draw goes
        EXPECT_EQ(character_model_mirror().pending_draws.count(cb), 0u);
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(draw(m, cb, buffer, base, 256));
        EXPECT_EQ(mirror_lookup_transform(cb, base + 256, 64, out), 1);
        EXPECT_EQ(bound_again(), 1);
        EXPECT_EQ(from_pass_record(), 1);
        EXPECT_EQ(from_pass_record(), 1);
        EXPECT_EQ(bound_again(), 1);
        no_draw();
        EXPECT_EQ(from_pass_record(), 1);
        no_draw();
    }
    TransformOwnerRecord record;
    std::memcpy(&record, out, sizeof record);
    EXPECT_EQ(record.mesh, m.meshes[0]);
    EXPECT_EQ(std::memcmp(record.matrix, reinterpret_cast<void*>(base + 256), 64), 0);
}

// The constants, or a draw without them, follow the pass record only while
// it is the one its slot holds: a mesh's pass captured again after the model
// begin has a new pass stamp, and the record the model begin took is then
// refused; so it is once its model was purged and mirrored again, every pass
// captured anew.
TEST_F(Hooks, ALaterMeshsPassIsFollowedUntilItIsCapturedAgain) {
    const Model m = mirrored();
    refresh(m, fast_word(10, 0.1f));
    ASSERT_GE(m.blocks.size(), 2u);
    const size_t mesh = m.blocks.size() - 1;
    const uint64_t matrix = m.blocks[mesh] + 128; // pass 2
    const uint64_t base = world_.alloc(4096), buffer = world_.alloc(16), cb = world_.alloc(64);
    uint8_t out[kTransformRecordSize];
    const auto mirrored_again = [&] {
        mirror_rigid(m.meshes[0], 0, m.blocks[0] + 64); // a stray write: purged
        ASSERT_EQ(find_slot(m.instance), nullptr);
        link(m);
        for (size_t i = 0; i < m.blocks.size(); ++i)
            for (uint64_t p = 0; p < 3; ++p) mirror_rigid(m.meshes[i], p, m.blocks[i] + 64 * p);
        refresh(m, fast_word(10, 0.1f));
        ASSERT_NE(find_slot(m.instance), nullptr);
    };
    enum Between { nothing, captured_again, purged_and_mirrored_again };
    const auto upload = [&](Between between, bool constants) {
        mirror_model_begin(matrix);
        if (between == captured_again) mirror_rigid(m.meshes[mesh], 2, matrix);
        if (between == purged_and_mirrored_again) mirrored_again();
        write_transposed(base + 256, matrix);
        if (constants) mirror_constants(base + 256, buffer, 256, 1);
        mirror_draw_query(cb);
        mirror_draw(cb, buffer, base, 256);
        return mirror_lookup_transform(cb, base + 256, 64, out);
    };
    for (const bool constants : {true, false}) {
        SCOPED_TRACE(constants ? "constants" : "no constants");
        for (const Between between : {captured_again, purged_and_mirrored_again}) {
            // The link a draw without constants is checked against.
            ASSERT_EQ(upload(nothing, true), 1);
            ASSERT_EQ(upload(nothing, constants), 1);
            TransformOwnerRecord record;
            std::memcpy(&record, out, sizeof record);
            EXPECT_EQ(record.mesh, m.meshes[mesh]);
            EXPECT_EQ(record.pass, 2);
            EXPECT_EQ(upload(between, constants), 0) << between;
            EXPECT_EQ(upload(nothing, true), 1) << between;
        }
    }
}

// A link another mesh's record rewrote after the draw query, with the same
// matrix: the refresh makes the link the drawn mesh's record again, every
// field of it, so the lookup owns the upload for the mesh the query took.
TEST_F(Hooks, TheRefreshRemakesALinkAnotherMeshRewroteWithTheSameMatrix) {
    const Model m = mirrored_sharing_a_matrix();
    ASSERT_GE(m.blocks.size(), 2u);
    const uint64_t base = world_.alloc(4096), buffer = world_.alloc(16), cb = world_.alloc(64);
    uint8_t out[kTransformRecordSize];
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        mirror_model_begin(m.blocks[0]);
        write_transposed(base + 256, m.blocks[0]);
        mirror_constants(base + 256, buffer, 256, 1);
        ASSERT_TRUE(mirror_draw_query(cb));
        mirror_model_begin(m.blocks[1]);
        mirror_constants(base + 256, buffer, 256, 1);
        mirror_draw(cb, buffer, base, 256);
        ASSERT_EQ(mirror_lookup_transform(cb, base + 256, 64, out), 1);
        TransformOwnerRecord record;
        std::memcpy(&record, out, sizeof record);
        EXPECT_EQ(record.mesh, m.meshes[0]);
        EXPECT_EQ(record.parent, get<uint64_t>(m.meshes[0] + 8));
    }
}

// Uploads through one link that alternate between two meshes holding one
// matrix, and between the constants' road and the pass record's: each
// lookup answers for the mesh its upload began with.
TEST_F(Hooks, UploadsAlternatingMeshesOfOneMatrixOwnTheirOwnMesh) {
    const Model m = mirrored_sharing_a_matrix();
    ASSERT_GE(m.blocks.size(), 2u);
    const uint64_t base = world_.alloc(4096), buffer = world_.alloc(16), cb = world_.alloc(64);
    uint8_t out[kTransformRecordSize];
    const struct {
        size_t mesh;
        bool constants;
    } steps[] = {{0, true},  {1, true}, {0, true},  {0, false}, {0, true},
                 {1, false}, {1, true}, {0, false}, {1, false}, {1, true}};
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        mirror_model_begin(m.blocks[steps[i].mesh]);
        write_transposed(base + 256, m.blocks[steps[i].mesh]);
        if (steps[i].constants) mirror_constants(base + 256, buffer, 256, 1);
        ASSERT_TRUE(mirror_draw_query(cb));
        mirror_draw(cb, buffer, base, 256);
        ASSERT_EQ(mirror_lookup_transform(cb, base + 256, 64, out), 1);
        TransformOwnerRecord record;
        std::memcpy(&record, out, sizeof record);
        EXPECT_EQ(record.mesh, m.meshes[steps[i].mesh]);
        EXPECT_EQ(std::memcmp(record.matrix, reinterpret_cast<void*>(base + 256), 64), 0);
    }
}

// A link the model's next matrix rewrote after a draw took the one before:
// the draw's record and the link no longer hold the same matrix, though
// everything else about them still agrees, and the bound bytes are the new
// matrix's (at the lookup) or the old one's again (at the refresh).
TEST_F(Hooks, ALinkRewrittenSinceTheDrawIsNotItsMatrix) {
    const Model m = mirrored();
    refresh(m, fast_word(10, 0.1f));
    const uint64_t base = world_.alloc(4096), buffer = world_.alloc(16), cb = world_.alloc(64);
    uint8_t out[kTransformRecordSize];
    uint8_t before[64];
    const auto next_matrix = [&](float seed) {
        write_matrix(m.blocks[0], seed);
        mirror_rigid(m.meshes[0], 0, m.blocks[0]);
        mirror_model_begin(m.blocks[0]);
        write_transposed(base + 256, m.blocks[0]);
        mirror_constants(base + 256, buffer, 256, 1);
    };
    // At the lookup: the draw refreshed, then the link rewritten.
    EXPECT_TRUE(draw(m, cb, buffer, base, 256));
    next_matrix(41);
    EXPECT_EQ(mirror_lookup_transform(cb, base + 256, 64, out), 0);
    EXPECT_TRUE(draw(m, cb, buffer, base, 256));
    EXPECT_EQ(mirror_lookup_transform(cb, base + 256, 64, out), 1);

    // At the refresh: the draw queried, the link rewritten, and the old
    // bytes bound again.
    mirror_model_begin(m.blocks[0]);
    mirror_constants(base + 256, buffer, 256, 1);
    std::memcpy(before, reinterpret_cast<void*>(base + 256), 64);
    ASSERT_TRUE(mirror_draw_query(cb));
    next_matrix(42);
    std::memcpy(reinterpret_cast<void*>(base + 256), before, 64);
    mirror_draw(cb, buffer, base, 256);
    EXPECT_EQ(character_model_mirror().pending_draws.count(cb), 0u);
    EXPECT_EQ(mirror_lookup_transform(cb, base + 256, 64, out), 0);
}

// The records of one upload are checked from the last one found current
// while no slot was filled or cleared since. A model dropped, or the mirror
// reset, on another thread between the constants and the draw query leaves
// this thread's constants record answered afresh: no longer current, so the
// query makes no pending draw (a fresh command buffer has no hit to report).
TEST_F(Hooks, ARecordFoundCurrentIsAskedAgainOnceASlotChanged) {
    const uint64_t base = world_.alloc(4096), buffer = world_.alloc(16);
    uint8_t out[kTransformRecordSize];
    const struct {
        const char* name;
        void (*change)(const Model&);
    } changes[] = {
        {"forget", [](const Model& m) { mirror_forget_object(m.instance); }},
        {"purge",
         [](const Model& m) {
             std::lock_guard<MirrorLock> lock(mirror_lock());
             purge_instance(m.instance);
         }},
        {"reset",
         [](const Model&) {
             std::lock_guard<MirrorLock> lock(mirror_lock());
             reset_mirror();
         }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        const Model m = mirrored();
        refresh(m, fast_word(10, 0.1f));
        const uint64_t cb = world_.alloc(64), other = world_.alloc(64);
        ASSERT_TRUE(draw(m, cb, buffer, base, 256));
        ASSERT_EQ(mirror_lookup_transform(cb, base + 256, 64, out), 1);
        mirror_model_begin(m.blocks[0]);
        mirror_constants(base + 256, buffer, 256, 1);
        std::thread([&] { c.change(m); }).join();
        EXPECT_FALSE(mirror_draw_query(other));
        EXPECT_EQ(character_model_mirror().pending_draws.count(other), 0u);
        mirror_draw(other, buffer, base, 256);
        EXPECT_EQ(mirror_lookup_transform(other, base + 256, 64, out), 0);
    }
}

TEST_F(Hooks, ATickSpendsTheRefreshUntilTheLinkHookRunsAgain) {
    const Model m = mirrored();
    refresh(m, fast_word(10, 0.1f));
    EXPECT_EQ(refresh(m, tick_word(11)), 0x11111111u);
    SlotStatus status{};
    ASSERT_TRUE(slot_status(m.instance, status));
    EXPECT_EQ(status.outcome, 0);
    EXPECT_EQ(status.last_word, tick_word(11));
    refresh(m, fast_word(11, 0.5f)); // no refresh to spend: nothing changes
    ASSERT_TRUE(slot_status(m.instance, status));
    EXPECT_EQ(status.last_word, tick_word(11));
    link(m);
    refresh(m, fast_word(11, 0.5f));
    ASSERT_TRUE(slot_status(m.instance, status));
    EXPECT_EQ(status.last_word, fast_word(11, 0.5f));
    EXPECT_EQ(status.outcome, 1);
}

TEST_F(Hooks, UnknownKindAndPauseBit) {
    const Model m = mirrored();
    {
        // An unknown kind address answers without the lock: another thread
        // holding it does not block the call.
        std::atomic<bool> held{false}, done{false};
        std::thread holder([&] {
            std::lock_guard<MirrorLock> lock(mirror_lock());
            held = true;
            while (!done) std::this_thread::yield();
        });
        while (!held) std::this_thread::yield();
        EXPECT_EQ(refresh(m, fast_word(10, 0.1f), 20, 0x1234, 0x7000001234), 0x1234u);
        done = true;
        holder.join();
    }
    EXPECT_NE(find_slot(m.instance), nullptr);
    EXPECT_EQ(refresh(m, fast_word(10, 0.1f), 20, 0x1234, kKindAddressFirst, 1), 0x1234u);
    EXPECT_EQ(find_slot(m.instance), nullptr);
}

// A frame that advanced no time holds the angle the fast frame before it
// answered, and says so in the slot.
TEST_F(Hooks, AFrameWithoutTimeHoldsTheLastAnswer) {
    const Model m = mirrored();
    refresh(m, fast_word(10, 0.1f));
    link(m);
    const uint32_t answered = refresh(m, fast_word(11, 0.5f), 30);
    EXPECT_EQ(answered, 0x3EDF66F3u); // 25 degrees
    link(m);
    const uint64_t held_word = fast_word(11, 0.5f) & ~uint64_t{0x80000000u};
    EXPECT_EQ(mirror_refresh_object(m.instance, m.owner, kKindAddressFirst, held_word, bits(30),
                                    0x22222222, kDegreeToRadianBits, 0, 1, 0),
              answered);
    SlotStatus status{};
    ASSERT_TRUE(slot_status(m.instance, status));
    EXPECT_EQ(status.outcome, 3);
    EXPECT_EQ(status.smoothed_steps, 3u);
    EXPECT_EQ(status.first_smoothed_word, fast_word(10, 0.1f));
    EXPECT_EQ(status.angle_after, answered);
}

// Each hook that tells of a change to the model drops its slot and its
// smoother entry; X0 at most 15 is no member address.
TEST_F(Hooks, EachChangeHookDropsTheSlotAndItsSmoothing) {
    const struct {
        const char* what;
        void (*hook)(const Model&);
        bool record_kept;
    } cases[] = {
        {"made again", [](const Model& m) { mirror_track_object(m.instance); }, true},
        {"destroyed", [](const Model& m) { mirror_forget_object(m.instance); }, false},
        {"reset", [](const Model& m) { mirror_restamp_object(m.instance); }, true},
        {"a member changed", [](const Model& m) { mirror_restamp_member_owner(m.instance + 16); },
         true},
        {"its model let go", [](const Model& m) { mirror_release_owner(m.owner); }, true},
    };
    for (const auto& c : cases) {
        const Model m = mirrored();
        refresh(m, fast_word(10, 0.1f));
        ASSERT_EQ(angle_smoother().count, 1u) << c.what;
        const uint64_t change = find_model_record(m.instance)->change_stamp;
        mirror_restamp_member_owner(15);
        mirror_restamp_member_owner(0);
        ASSERT_NE(find_slot(m.instance), nullptr) << c.what;
        c.hook(m);
        EXPECT_EQ(find_slot(m.instance), nullptr) << c.what;
        EXPECT_EQ(angle_smoother().count, 0u) << c.what;
        const ModelRecord* record = find_model_record(m.instance);
        EXPECT_EQ(record != nullptr, c.record_kept) << c.what;
        if (record) {
            EXPECT_NE(record->change_stamp, change) << c.what;
        }
        mirror_forget_object(m.instance);
    }
}

// The second-kind form of the character with the attached model, brought in
// as the game's functions call the hooks: its attachment's root announced,
// the instance made, the file bound (answering the token), the attachment
// object made and attached, the resource's store checked at entry and handed
// over after it; then walked and drawn in passes.
struct SecondKind {
    Model m;
    uint64_t name = 0, attachment = 0, token = 0;
    uint64_t words[3] = {}; // at 16, 1120 and 1072, as read at the store's entry
};

class AttachmentHooks : public Hooks {
protected:
    SecondKind made() {
        SecondKind s;
        s.m = world_.add_model(42);
        world_.attach(s.m, attachment_descriptors[1], false);
        mirror_purge_by_pair(kAttachmentRegister, s.m.attachment_root);
        mirror_track_object(s.m.instance);
        const KnownModelFile& row = *s.m.row;
        s.name = world_.alloc(row.name_length + 1);
        std::memcpy(reinterpret_cast<void*>(s.name), row.name, row.name_length);
        s.attachment = world_.alloc(64);
        put<uint64_t>(s.m.owner + kOwnerResource, 0);
        return s;
    }
    static void bind_file(SecondKind& s) {
        s.token = mirror_bind_gmd_file(s.m.owner, s.name);
        put(s.m.owner + 16, s.attachment);
    }
    static void attach(const SecondKind& s) {
        mirror_attach_to_model(s.m.owner, s.attachment, s.token);
    }
    static uint64_t store_entry(SecondKind& s) {
        s.words[0] = get<uint64_t>(s.m.owner + 16);
        s.words[1] = get<uint64_t>(s.m.owner + 1120);
        s.words[2] = get<uint64_t>(s.m.owner + 1072);
        return mirror_matches_attachment(s.m.owner, s.words[0], s.words[1], s.words[2]);
    }
    static void store_exit(const SecondKind& s, uint64_t token) {
        put(s.m.owner + kOwnerResource, s.m.resource);
        mirror_update_attachment(s.m.owner, s.m.resource, token, s.words[0], s.words[1],
                                 s.words[2]);
    }
    // The walk and every pass of every drawn mesh, the attached model's too.
    static void walk_and_draw(const SecondKind& s) {
        link(s.m);
        for (size_t i = 0; i < s.m.blocks.size(); ++i)
            for (uint64_t p = 0; p < 3; ++p) mirror_rigid(s.m.meshes[i], p, s.m.blocks[i] + 64 * p);
        for (size_t i = 0; i < s.m.attached_blocks.size(); ++i)
            for (uint64_t p = 0; p < 3; ++p)
                mirror_rigid(s.m.attached_meshes[i], p, s.m.attached_blocks[i] + 64 * p);
    }
    SecondKind mirrored_second() {
        SecondKind s = made();
        bind_file(s);
        attach(s);
        store_exit(s, store_entry(s));
        walk_and_draw(s);
        return s;
    }
};

TEST_F(AttachmentHooks, TheSecondKindIsBoundAttachedAndMirroredWithItsAttachment) {
    SecondKind s = made();
    bind_file(s);
    ASSERT_NE(s.token, 0u);
    EXPECT_EQ(second_kind_token(s.m.owner), s.token);
    attach(s);
    EXPECT_TRUE(attachment_matches(s.m.owner, s.attachment));
    const uint64_t token = store_entry(s);
    EXPECT_EQ(token, s.token);
    store_exit(s, token);
    walk_and_draw(s);
    const MirrorSlot* slot = find_slot(s.m.instance);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->mesh_count, s.m.row->drawn + kAttachedMeshes);
    EXPECT_EQ(slot->pass_count, 3 * slot->mesh_count);
    EXPECT_EQ(slot->attachment.present, 1u);
    EXPECT_EQ(refresh(s.m, fast_word(10, 0.1f), 20, 0x11111111, kKindAddressSecond), 0x11111111u);
    SlotStatus status{};
    ASSERT_TRUE(slot_status(s.m.instance, status));
    EXPECT_EQ(status.confirmed, 1u);
    EXPECT_EQ(status.outcome, 1);
    // The second kind's caller with a first-kind model's instance: dropped.
    const Model first = mirrored();
    refresh(first, fast_word(10, 0.1f), 20, 0x5555, kKindAddressSecond);
    EXPECT_EQ(find_slot(first.instance), nullptr);
    EXPECT_NE(find_slot(s.m.instance), nullptr);
}

// Every disagreement at the attachment's or the resource's hook releases the
// object: no binding is left, and the walk mirrors nothing.
TEST_F(AttachmentHooks, ADisagreeingAttachmentOrResourceReleasesTheObject) {
    struct Passed {
        uint64_t attachment, token, resource;
    };
    const struct {
        const char* what;
        bool at_attach; // else at the resource's store
        void (*breaks)(SecondKind&, Passed&);
    } cases[] = {
        {"another object at 16", true,
         [](SecondKind& s, Passed&) { put<uint64_t>(s.m.owner + 16, s.attachment + 64); }},
        {"another class", true,
         [](SecondKind& s, Passed&) { put<uint64_t>(s.m.owner, kOwnerClass + 8); }},
        {"other numbers", true,
         [](SecondKind& s, Passed&) { put<int32_t>(s.m.owner + kOwnerNumbers + 4, 7); }},
        {"a token not the object's", true, [](SecondKind&, Passed& p) { ++p.token; }},
        {"no token", false, [](SecondKind&, Passed& p) { p.token = 0; }},
        {"a stale token", false, [](SecondKind&, Passed& p) { ++p.token; }},
        {"another resource stored", false, [](SecondKind&, Passed& p) { p.resource += 64; }},
        {"a word changed since the entry", false,
         [](SecondKind& s, Passed&) { put<uint64_t>(s.m.owner + 1120, 0x1234); }},
    };
    for (const auto& c : cases) {
        SecondKind s = made();
        bind_file(s);
        ASSERT_NE(s.token, 0u) << c.what;
        Passed passed{s.attachment, s.token, s.m.resource};
        if (c.at_attach) {
            c.breaks(s, passed);
            mirror_attach_to_model(s.m.owner, passed.attachment, passed.token);
        } else {
            attach(s);
            passed.token = store_entry(s);
            ASSERT_EQ(passed.token, s.token) << c.what;
            c.breaks(s, passed);
            put(s.m.owner + kOwnerResource, s.m.resource);
            mirror_update_attachment(s.m.owner, passed.resource, passed.token, s.words[0],
                                     s.words[1], s.words[2]);
        }
        EXPECT_EQ(second_kind_token(s.m.owner), 0u) << c.what;
        EXPECT_EQ(find_model_binding(s.m.owner), nullptr) << c.what;
        walk_and_draw(s);
        EXPECT_EQ(find_slot(s.m.instance), nullptr) << c.what;
        mirror_forget_object(s.m.instance);
    }
}

// The resource's entry asks and changes nothing: a mismatch answers 0 and
// the binding stays; an unbound file answers no token, and the attachment
// hooks then leave the object alone.
TEST_F(AttachmentHooks, TheEntryQueryAndAnUnboundFileChangeNothing) {
    SecondKind s = made();
    bind_file(s);
    attach(s);
    store_entry(s);
    EXPECT_EQ(mirror_matches_attachment(s.m.owner, s.words[0] + 8, s.words[1], s.words[2]), 0u);
    EXPECT_EQ(mirror_matches_attachment(s.m.owner, s.words[0], s.words[1], s.words[2] + 1), 0u);
    put<uint64_t>(s.m.owner + 16, s.attachment + 64);
    EXPECT_EQ(mirror_matches_attachment(s.m.owner, s.attachment + 64, s.words[1], s.words[2]), 0u);
    EXPECT_EQ(second_kind_token(s.m.owner), s.token);
    EXPECT_TRUE(attachment_matches(s.m.owner, s.attachment));

    SecondKind unbound = made();
    put<char>(unbound.name + 2, '#');
    bind_file(unbound);
    EXPECT_EQ(unbound.token, 0u);
    attach(unbound);
    EXPECT_EQ(mirror_matches_attachment(unbound.m.owner, 0, 0, 0), 0u);
    store_exit(unbound, 0);
    EXPECT_EQ(find_model_binding(unbound.m.owner), nullptr);
    // A first-kind model's object is no business of these hooks.
    const Model first = mirrored();
    mirror_attach_to_model(first.owner, s.attachment, 1);
    mirror_update_attachment(first.owner, first.resource, 1, 0, 0, 0);
    EXPECT_NE(find_slot(first.instance), nullptr);
    EXPECT_NE(find_model_binding(first.owner), nullptr);
}

// The attachment's events and a re-parented member drop the character pair
// and its smoothing through their hooks; a member purge naming the same
// object twice is none.
TEST_F(AttachmentHooks, AttachmentEventsAndMemberPurgesDropTheSmoothing) {
    const struct {
        const char* what;
        void (*hook)(const SecondKind&, const MirrorSlot&);
    } cases[] = {
        {"the root removed",
         [](const SecondKind& s, const MirrorSlot&) {
             mirror_purge_by_pair(kAttachmentRemove, s.m.attachment_root);
         }},
        {"the key resource gone",
         [](const SecondKind& s, const MirrorSlot&) {
             mirror_purge_by_pair(kAttachmentResourceGone, s.m.resource);
         }},
        {"the attached resource gone",
         [](const SecondKind& s, const MirrorSlot&) {
             mirror_purge_by_pair(kAttachmentResourceGone, s.m.attached_resource);
         }},
        {"a member re-parented",
         [](const SecondKind&, const MirrorSlot& slot) {
             mirror_purge_by_triple(slot.attachment.members[0], 0x100, 0);
         }},
        {"a member named second",
         [](const SecondKind&, const MirrorSlot& slot) {
             mirror_purge_by_triple(0x100, slot.attachment.members[1], 0);
         }},
    };
    for (const auto& c : cases) {
        const SecondKind s = mirrored_second();
        refresh(s.m, fast_word(10, 0.1f), 20, 0x11111111, kKindAddressSecond);
        ASSERT_EQ(angle_smoother().count, 1u) << c.what;
        const MirrorSlot* slot = find_slot(s.m.instance);
        ASSERT_NE(slot, nullptr) << c.what;
        ASSERT_GE(slot->attachment.member_count, 2u) << c.what;
        const uint64_t member = slot->attachment.members[0];
        mirror_purge_by_triple(member, member, member); // second equals third: nothing
        mirror_purge_by_pair(kAttachmentResume, s.m.attachment_root);
        ASSERT_NE(find_slot(s.m.instance), nullptr) << c.what;
        c.hook(s, *slot);
        EXPECT_EQ(find_slot(s.m.instance), nullptr) << c.what;
        EXPECT_EQ(angle_smoother().count, 0u) << c.what;
        mirror_release_owner(s.m.owner);
        mirror_forget_object(s.m.instance);
    }
}

// A slot with an attachment stays current only while the registry confirms
// it, which no slot change counts: a registry that stops confirming between
// any two handlers of an upload leaves it unowned, whatever the handlers
// before found; confirming again owns the next one.
TEST_F(AttachmentHooks, ARegistryThatStopsConfirmingMidUploadOwnsNothing) {
    const SecondKind s = mirrored_second();
    refresh(s.m, fast_word(10, 0.1f), 20, 0x11111111, kKindAddressSecond);
    const MirrorSlot* slot = find_slot(s.m.instance);
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(slot->attachment.present, 1u);
    AttachmentEntry& entry =
        character_model_mirror().registry.entries[slot->attachment.root_object];
    const uint64_t bound = entry.bound_model;
    const uint64_t base = world_.alloc(4096), buffer = world_.alloc(16), cb = world_.alloc(64);
    uint8_t out[kTransformRecordSize];
    const auto upload = [&](int stale_after) {
        const auto stage = [&](int at) {
            if (at == stale_after) {
                std::lock_guard<MirrorLock> lock(mirror_lock());
                entry.bound_model = bound + 1;
            }
        };
        mirror_model_begin(s.m.blocks[0]);
        write_transposed(base + 256, s.m.blocks[0]);
        mirror_constants(base + 256, buffer, 256, 1);
        stage(0);
        mirror_draw_query(cb);
        stage(1);
        mirror_draw(cb, buffer, base, 256);
        stage(2);
        const int owned = mirror_lookup_transform(cb, base + 256, 64, out);
        std::lock_guard<MirrorLock> lock(mirror_lock());
        entry.bound_model = bound;
        return owned;
    };
    // Each handler has found the records current before the registry changes.
    for (int warm = 0; warm < 2; ++warm) ASSERT_EQ(upload(-1), 1);
    for (const int stale_after : {0, 1, 2}) {
        EXPECT_EQ(upload(stale_after), 0) << "stale after handler " << stale_after;
        EXPECT_EQ(upload(-1), 1) << "confirmed again after " << stale_after;
    }
}

// Random hook and draw steps over a world the test also changes under the
// mirror (moved and unmapped blocks, swapped resources, rewritten matrices).
TEST_F(Hooks, RandomStepsKeepTheInvariants) {
    std::vector<Model> models;
    for (int i = 0; i < 6; ++i) models.push_back(mirrored());
    const uint64_t base = world_.alloc(4096), buffer = world_.alloc(16), cb = world_.alloc(64);
    std::mt19937 random(20261220);
    std::map<uint64_t, uint64_t> change_stamps;
    uint64_t table_generation = model_object_table().generation;
    uint64_t mirror_generation = character_model_mirror().generation;
    uint32_t tick = 10;
    int owned = 0;
    {
        uint8_t out[kTransformRecordSize];
        refresh(models[0], fast_word(tick, 0.1f));
        EXPECT_TRUE(draw(models[0], cb, buffer, base, 0));
        EXPECT_EQ(mirror_lookup_transform(cb, base, 64, out), 1);
    }
    for (int step = 0; step < 3000; ++step) {
        Model& m = models[random() % models.size()];
        const size_t mesh = random() % m.blocks.size();
        switch (random() % 12) {
        case 0:
            mirror_track_object(m.instance);
            break;
        case 1:
            mirror_restamp_object(m.instance);
            break;
        case 2: // released, and the game loads the file again
            mirror_release_owner(m.owner);
            bind(m);
            break;
        case 3:
        case 4:
            link(m);
            break;
        case 5: // the game's pass loop over every drawn mesh
            for (size_t i = 0; i < m.blocks.size(); ++i)
                for (uint64_t p = 0; p < 3; ++p) mirror_rigid(m.meshes[i], p, m.blocks[i] + 64 * p);
            break;
        case 6:
            refresh(m, random() % 3 ? fast_word(tick, 0.5f) : tick_word(++tick));
            break;
        case 7: {
            uint8_t out[kTransformRecordSize];
            // One whole frame of the model: link, pass loop, a fast frame's
            // refresh and the draw.
            link(m);
            for (size_t i = 0; i < m.blocks.size(); ++i)
                for (uint64_t p = 0; p < 3; ++p) mirror_rigid(m.meshes[i], p, m.blocks[i] + 64 * p);
            refresh(m, fast_word(tick, 0.5f));
            const uint64_t offset = 64 * (random() % 4);
            draw(m, cb, buffer, base, offset);
            if (mirror_lookup_transform(cb, base + offset, 64, out) == 1) {
                ++owned;
                TransformOwnerRecord record;
                std::memcpy(&record, out, sizeof record);
                EXPECT_EQ(std::memcmp(record.matrix, reinterpret_cast<void*>(base + offset), 64),
                          0);
            }
            break;
        }
        case 8: { // the block moves, or goes to memory no page backs for a while
            if (random() % 2) {
                const uint64_t block = world_.alloc(192);
                std::memcpy(reinterpret_cast<void*>(block), reinterpret_cast<void*>(m.blocks[mesh]),
                            192);
                put(m.meshes[mesh] + 440, block);
                m.blocks[mesh] = block;
            } else {
                put<uint64_t>(m.meshes[mesh] + 440, 0x7e00000000 + mesh * 0x1000);
                link(m);
                put(m.meshes[mesh] + 440, m.blocks[mesh]);
            }
            break;
        }
        case 9: // another model's resource, then back
            put(m.owner + kOwnerResource, models[random() % models.size()].resource);
            link(m);
            put(m.owner + kOwnerResource, m.resource);
            break;
        case 10:
            write_matrix(m.blocks[mesh] + 64 * (random() % 3), float(random() % 100));
            break;
        default:
            mirror_forget_command_buffer(cb);
            break;
        }
        std::lock_guard<MirrorLock> lock(mirror_lock());
        for (const MirrorSlot& slot : character_model_mirror().slots) {
            if (slot.valid != 1) continue;
            const ModelRecord* record = find_model_record(slot.key.identity.instance);
            ASSERT_TRUE(record && record->claim_stamp != 0) << "step " << step;
        }
        const AngleSmoother& smoother = angle_smoother();
        ASSERT_LE(smoother.count, kSmootherEntries);
        for (const SmootherEntry& e : smoother.entries)
            if (e.used) {
                ASSERT_NE(find_slot(e.key.instance), nullptr) << "step " << step;
            }
        ASSERT_GE(model_object_table().generation, table_generation);
        ASSERT_GE(character_model_mirror().generation, mirror_generation);
        table_generation = model_object_table().generation;
        mirror_generation = character_model_mirror().generation;
        for (const Model& each : models)
            if (const ModelRecord* record = find_model_record(each.instance)) {
                ASSERT_GE(record->change_stamp, change_stamps[each.instance]) << "step " << step;
                change_stamps[each.instance] = record->change_stamp;
            }
    }
    EXPECT_GT(owned, 0); // the walk reached the owned path at all
}

// Eight guest threads run the hooks and draw sites on 32 models while two
// more look up the binds: no deadlock, no fault, and what is owned is one of
// the models, with the bytes the game wrote.
TEST_F(Hooks, ManyThreadsAtOnce) {
    constexpr int kThreads = 8, kPerThread = 4, kRounds = 150;
    std::vector<Model> models;
    for (int i = 0; i < kThreads * kPerThread; ++i) {
        models.push_back(mirrored());
        refresh(models.back(), fast_word(10, 0.1f));
    }
    std::vector<uint64_t> bases, buffers, command_buffers;
    for (int t = 0; t < kThreads; ++t) {
        bases.push_back(world_.alloc(4096));
        buffers.push_back(world_.alloc(16));
        command_buffers.push_back(world_.alloc(64));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> owned{0}, strangers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const Model& m = models[t * kPerThread + round % kPerThread];
                switch (round % 5) {
                case 0:
                    link(m);
                    break;
                case 1:
                    mirror_rigid(m.meshes[0], 0, m.blocks[0]);
                    break;
                case 2:
                    refresh(m, fast_word(11 + round / 5, 0.5f), 30);
                    break;
                case 3:
                    refresh(m, tick_word(11 + round / 5));
                    break;
                default:
                    mirror_restamp_object(m.instance);
                    break;
                }
                mirror_model_begin(m.blocks[0]);
                const uint64_t at = bases[t] + 64 * (round % 8);
                write_transposed(at, m.blocks[0]);
                mirror_constants(at, buffers[t], 64 * (round % 8), 1);
                mirror_draw_query(command_buffers[t]);
                mirror_draw(command_buffers[t], buffers[t], bases[t], 64 * (round % 8));
            }
        });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&, r] {
            uint8_t out[kTransformRecordSize];
            for (uint64_t i = 0; !stop; ++i) {
                const int t = static_cast<int>((i + r) % kThreads);
                if (mirror_lookup_transform(command_buffers[t], bases[t] + 64 * (i % 8), 64, out) !=
                    1)
                    continue;
                TransformOwnerRecord record;
                std::memcpy(&record, out, sizeof record);
                bool known = false;
                for (int k = 0; k < kPerThread; ++k)
                    known |= models[t * kPerThread + k].instance == record.instance;
                (known ? owned : strangers)++;
            }
        });
    for (std::thread& thread : threads) thread.join();
    stop = true;
    for (std::thread& thread : readers) thread.join();
    EXPECT_EQ(strangers.load(), 0);
    std::lock_guard<MirrorLock> lock(mirror_lock());
    EXPECT_LE(angle_smoother().count, kSmootherEntries);
}

} // namespace
