// The mirror's hooks, the facing angle's smoothing, the draw-site handlers and
// the transform lookup, over a synthetic world of the game's objects; the
// hooks are called as the game's hooked functions would call them.
#include "nx/fast/angle_smoother.h"
#include "nx/fast/fast_paths.h"
#include "nx/fast/front_end_state.h"
#include "nx/fast/mirror.h"
#include "nx/fast/mirror_draw.h"
#include "nx/fast/mirror_hooks.h"
#include "nx/fast/model_mirror.h"
#include "nx/pace/thread_state.h"
#include "tools/fastprobe/model_world.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <thread>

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
        const KnownModelFile& row = *m.row;
        const uint64_t name = world_.alloc(row.name_length + 1);
        std::memcpy(reinterpret_cast<void*>(name), row.name, row.name_length);
        mirror_track_object(m.instance);
        mirror_bind_gfs_file(m.owner, m.resource, name, row.number, row.variant, row.form);
        link(m);
        EXPECT_NE(find_slot(m.instance), nullptr);
        for (size_t i = 0; i < m.blocks.size(); ++i)
            for (uint64_t p = 0; p < 3; ++p) {
                write_matrix(m.blocks[i] + 64 * p, static_cast<float>(i * 3 + p));
                mirror_rigid(m.meshes[i], p, m.blocks[i] + 64 * p);
            }
        return m;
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
    void draw(const Model& m, uint64_t command_buffer, uint64_t buffer, uint64_t base,
              uint64_t offset) {
        mirror_model_begin(m.blocks[0]);
        write_transposed(base + offset, m.blocks[0]);
        mirror_constants(base + offset, buffer, offset, 1);
        EXPECT_TRUE(mirror_draw_query(command_buffer));
        mirror_draw(command_buffer, buffer, base, offset);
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
    draw(m, cb, buffer, base, 256);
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
        draw(again, cb, buffer, base, 256);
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
            std::lock_guard<std::recursive_mutex> lock(mirror_lock());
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

} // namespace
