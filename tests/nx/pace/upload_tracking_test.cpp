// Corrected-transform upload tracking over both characters built at the
// game's addresses: a corrected rigid matrix followed through the game's
// load, transposed upload, bind and the graphics layer's query, the faults
// that make a bind unowned, the capacity rules, and a bounded stress of
// render, publishing and asking threads.
#include "nx/pace/actor_smoother.h"
#include "nx/pace/pace.h"
#include "nx/pace/thread_state.h"

#include "actor_fixture.h"
#include "nx/pace/clock.h"
#include "render_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

namespace {

using namespace nx::pace;
using fixture::ActorWorld;
using fixture::Character;
using fixture::RenderSet;

constexpr uint64_t kKey = 0x7100004000;
constexpr uint64_t kOffset = 0x80;

void* host(uint64_t address) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

// The game's upload: the 4x4 constant built from the matrix, transposed.
void write_transpose(uint64_t to, uint64_t matrix) {
    float m[16], t[16];
    std::memcpy(m, host(matrix), sizeof m);
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4; ++k) t[4 * r + k] = m[4 * k + r];
    std::memcpy(host(to), t, sizeof t);
}

class Uploads : public ::testing::TestWithParam<bool> {
public: // the fault cases drive the fixture from outside
    void SetUp() override {
        fixture::set_high_frame_rate(true);
        ActorWorld::set_pause(false);
        c_ = companion() ? world_.build_companion() : world_.build_player();
        r_ = fixture::build_render(world_, c_);
        constants_ = world_.allocate(64);
        block_ = world_.allocate(0x1000);
        c02_smoother().reset();
        c04_smoother().reset();
        fixture::feed_to_next_tick();
        fixture::feed_to_next_tick();
        EXPECT_EQ(ActorWorld::write_position(c_, 4, 8, -12, companion()), kPublicationAdvanced);
        fixture::draw(c_, r_);
        ASSERT_GE(smoother().rigid_record_count(), 3u);
    }
    void TearDown() override {
        c02_smoother().reset();
        c04_smoother().reset();
    }

    bool companion() const { return GetParam(); }
    ActorSmoother& smoother() const { return companion() ? c04_smoother() : c02_smoother(); }
    uint64_t matrix() const { return r_.rigid; } // slot 0's, corrected and recorded
    uint64_t bound() const { return block_ + kOffset; }

    // The game's road for one rigid draw, up to the bind; `upload` writes the
    // constant (the transpose, unless a case says otherwise).
    void load_and_upload(const std::function<void()>& upload) {
        motion_hooks_model(matrix());
        upload();
        motion_hooks_constants(constants_, kKey, kOffset);
    }
    void chain() {
        load_and_upload([&] { write_transpose(constants_, matrix()); });
        motion_hooks_draw(kKey, block_);
    }

    ActorWorld world_;
    Character c_{};
    RenderSet r_{};
    uint64_t constants_ = 0;
    uint64_t block_ = 0;
};

TEST_P(Uploads, ACorrectedMatrixIsFollowedToItsBind) {
    const ActorCounters before = smoother().state().counters;
    load_and_upload([&] { write_transpose(constants_, matrix()); });
    EXPECT_EQ(motion_hooks_flush(), 1) << "the owned upload is not bound as owned yet";
    motion_hooks_draw(kKey, block_);
    EXPECT_EQ(motion_hooks_query(bound(), 64), 1);
    EXPECT_EQ(motion_hooks_flush(), 0);
    const ActorCounters after = smoother().state().counters;
    EXPECT_EQ(after.loaded_owned - before.loaded_owned, 1u);
    EXPECT_EQ(after.uploaded_owned - before.uploaded_owned, 1u);
    EXPECT_EQ(after.resolved - before.resolved, 1u);
    EXPECT_EQ(after.recorded_owned - before.recorded_owned, 1u);
    EXPECT_EQ(smoother().destination_records(kKey), 0u) << "the draw empties its key's array";
    // A plain upload to a bound constant that was owned flips it back.
    load_and_upload([&] { std::memset(host(constants_), 0, 64); });
    EXPECT_EQ(motion_hooks_flush(), 1);
}

TEST_P(Uploads, WhatMakesABindUnowned) {
    struct Case {
        const char* what;
        std::function<void(Uploads&)> run; // the chain with one fault in it
        uint64_t size;
    };
    const Case cases[] = {
        {"the matrix itself, not its transpose",
         [](Uploads& u) {
             u.load_and_upload([&] { std::memcpy(host(u.constants_), host(u.matrix()), 64); });
             motion_hooks_draw(kKey, u.block_);
         },
         64},
        {"the constant rewritten after the draw",
         [](Uploads& u) {
             u.chain();
             static_cast<float*>(host(u.constants_))[5] += 1;
         },
         64},
        {"a bind of 48 bytes", [](Uploads& u) { u.chain(); }, 48},
        {"a bind of 128 bytes", [](Uploads& u) { u.chain(); }, 128},
        {"the matrix rewritten before the load",
         [](Uploads& u) {
             static_cast<float*>(host(u.matrix()))[12] += 1;
             u.chain();
         },
         64},
        {"another draw bound since",
         [](Uploads& u) {
             u.chain();
             motion_hooks_draw(kKey, u.block_ + 0x400);
         },
         64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::draw(c_, r_);
        c.run(*this);
        EXPECT_EQ(motion_hooks_query(bound(), c.size), 0);
    }
    // The control: the same chain without a fault.
    fixture::draw(c_, r_);
    chain();
    EXPECT_EQ(motion_hooks_query(bound(), 64), 1);
}

TEST_P(Uploads, AnotherThreadsDrawIsNotThisOne) {
    chain();
    int answer = -1;
    std::thread([&] { answer = motion_hooks_query(bound(), 64); }).join();
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(motion_hooks_query(bound(), 64), 1);
}

TEST_P(Uploads, ALoadOfAnOlderLifetimeOwnsNothing) {
    motion_hooks_model(matrix());
    // Another thread starts a new lifetime meanwhile; this thread's loaded
    // record still names the old one.
    std::thread([&] {
        ActorSnapshot other = smoother().state().lifetime.snapshot;
        other.bone_count += 1;
        EXPECT_TRUE(smoother().claim_lifetime(other, pacing_word(), true));
    }).join();
    const uint64_t owned = smoother().state().counters.uploaded_owned;
    write_transpose(constants_, matrix());
    motion_hooks_constants(constants_, kKey, kOffset);
    motion_hooks_draw(kKey, block_);
    EXPECT_EQ(smoother().state().counters.uploaded_owned, owned);
    EXPECT_EQ(motion_hooks_query(bound(), 64), 0);
}

TEST_P(Uploads, CapacityEmptiesRatherThanGrows) {
    ActorSmoother& s = smoother();
    chain();
    ASSERT_EQ(s.resolved_upload_count(), 1u);
    // Every key holds a record: a new key is not stored and the resolved
    // uploads go.
    const uint64_t other = world_.allocate(64);
    for (uint64_t key = 1; s.destination_key_count() < UploadMaps::kMaxKeys || key == 1; ++key)
        motion_hooks_constants(other, 0x9000000 + key, 0);
    motion_hooks_constants(other, kKey, 0); // the drawn key's array was empty
    ASSERT_EQ(s.destination_key_count(), UploadMaps::kMaxKeys);
    ASSERT_EQ(s.resolved_upload_count(), 1u);
    motion_hooks_constants(other, 0x9800000, 0);
    EXPECT_EQ(s.destination_key_count(), UploadMaps::kMaxKeys);
    EXPECT_EQ(s.destination_records(0x9800000), 0u);
    EXPECT_EQ(s.resolved_upload_count(), 0u);

    // A key already holding 4,096 records: that array and the resolved
    // uploads emptied.
    fixture::draw(c_, r_);
    chain();
    ASSERT_EQ(s.resolved_upload_count(), 1u);
    while (s.destination_records(0x9000001) < UploadMaps::kMaxRecordsPerKey + 1)
        motion_hooks_constants(other, 0x9000001, 0);
    motion_hooks_constants(other, 0x9000001, 0);
    EXPECT_EQ(s.destination_records(0x9000001), 0u);
    EXPECT_EQ(s.resolved_upload_count(), 0u);

    // Nothing uploaded (source 0) empties both maps.
    fixture::draw(c_, r_);
    chain();
    motion_hooks_constants(0, kKey, 0);
    EXPECT_EQ(s.destination_key_count(), 0u);
    EXPECT_EQ(s.resolved_upload_count(), 0u);
}

TEST_P(Uploads, ADrawAtBaseZeroAndOverlappingBindsErase) {
    ActorSmoother& s = smoother();
    chain();
    ASSERT_EQ(s.resolved_upload_count(), 1u);
    load_and_upload([&] { write_transpose(constants_, matrix()); });
    motion_hooks_draw(kKey, 0);
    EXPECT_EQ(s.resolved_upload_count(), 0u);
    EXPECT_EQ(motion_hooks_query(bound(), 64), 0);

    chain();
    const uint64_t erased = s.state().counters.overlap_erased;
    // The same constant bound 32 bytes further on overlaps the first.
    load_and_upload([&] { write_transpose(constants_, matrix()); });
    motion_hooks_draw(kKey, block_ + 32);
    EXPECT_EQ(s.state().counters.overlap_erased - erased, 1u);
    EXPECT_EQ(s.resolved_upload_count(), 1u);
    EXPECT_EQ(motion_hooks_query(bound() + 32, 64), 1);
    // A palette written over a recorded rigid matrix forgets it too.
    const uint64_t before = s.state().counters.overlap_erased;
    motion_hooks_palette(c_.parent, 0, matrix(), 1);
    EXPECT_EQ(s.state().counters.overlap_erased - before, 1u);
}

TEST_P(Uploads, OutsideSmoothingNothingIsOwned) {
    chain();
    fixture::feed_frame_30();
    EXPECT_EQ(motion_hooks_query(bound(), 64), 0);
    EXPECT_EQ(smoother().resolved_upload_count(), 0u) << "normal frames reset the instance";
    fixture::set_high_frame_rate(true);
}

TEST_P(Uploads, StressRenderPublishAndAsk) {
    constexpr int kFrames = 10000;
    std::atomic<bool> done{false};
    std::atomic<int> stale_owned{0}, owned{0};
    const uint64_t blocks[2] = {block_, block_ + 0x800};
    std::thread render([&] {
        for (int frame = 0; frame < kFrames; ++frame) {
            fixture::feed_frame_120();
            fixture::draw(c_, r_);
            const uint64_t base = blocks[frame & 1], previous = blocks[(frame + 1) & 1];
            motion_hooks_model(matrix());
            write_transpose(constants_, matrix());
            motion_hooks_constants(constants_, kKey, kOffset);
            motion_hooks_draw(kKey, base);
            if (motion_hooks_query(base + kOffset, 64)) owned.fetch_add(1);
            // The last frame's bind is never this frame's transform.
            if (motion_hooks_query(previous + kOffset, 64)) stale_owned.fetch_add(1);
        }
        done = true;
    });
    std::thread publish([&] {
        while (!done) {
            ActorWorld::write_position(c_, 4, 8, -12, companion());
            ActorWorld::write_yaw(c_, 0, companion());
        }
    });
    std::thread ask([&] {
        while (!done) motion_hooks_flush();
    });
    render.join();
    publish.join();
    ask.join();
    EXPECT_EQ(stale_owned.load(), 0);
    EXPECT_GT(owned.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothCharacters, Uploads, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "c04" : "c02"; });

} // namespace
