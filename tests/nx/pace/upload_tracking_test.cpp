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
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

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

// The quick answer outside short frames stands in for the full road there,
// and so does the fan-out's own stand-down: over a run of frames all three
// give the same answers and move every counter, the thread's upload mark and
// the instance's records alike.
TEST_P(Uploads, TheQuickAnswerAgreesWithTheFullRoad) {
    struct Frame {
        const char* what;
        void (*enter)();
    };
    const Frame frames[] = {
        {"a smoothing frame", [] { fixture::feed_frame_120(); }},
        {"paused in short frames",
         [] {
             ActorWorld::set_pause(true);
             fixture::feed_frame_120();
         }},
        {"the first normal frame",
         [] {
             ActorWorld::set_pause(false);
             fixture::feed_frame_30();
         }},
        {"another normal frame", [] { fixture::feed_frame_30(); }},
        {"short frames again",
         [] {
             fixture::set_high_frame_rate(true);
             fixture::feed_frame_120();
             fixture::feed_frame_120();
         }},
        {"a short word while presenting at 30 Hz",
         [] {
             fixture::feed_frame_120();
             fixture::set_high_frame_rate(false);
         }},
        {"the same frame asked again", [] {}},
    };
    constexpr size_t kCounters = sizeof(ActorCounters) / sizeof(uint64_t);
    struct Seen {
        int answer;
        uint64_t counters[kCounters]; // moved since the table began
        uint8_t upload_owned;
        size_t resolved;
    };
    enum Road { kFull, kQuick, kFanOut };
    const auto run = [&](Road road, float x) {
        fixture::set_high_frame_rate(true);
        ActorWorld::set_pause(false);
        smoother().reset();
        fixture::feed_to_next_tick();
        fixture::feed_to_next_tick();
        ActorWorld::write_position(c_, x, 8, -12, companion());
        fixture::draw(c_, r_);
        chain();
        uint64_t before[kCounters];
        const ActorCounters start = smoother().state().counters;
        std::memcpy(before, &start, sizeof before);
        std::vector<Seen> seen;
        for (const Frame& f : frames) {
            f.enter();
            UploadThreadRecords& mine = pace_thread_state().uploads[companion() ? 1 : 0];
            mine.upload_owned = 1;
            Seen s{};
            s.answer = road == kQuick    ? smoother().query_owned_bind(bound(), 64)
                       : road == kFanOut ? motion_hooks_query(bound(), 64)
                                         : smoother().query_owned_bind_full(bound(), 64);
            const ActorCounters now = smoother().state().counters;
            std::memcpy(s.counters, &now, sizeof s.counters);
            for (size_t i = 0; i < kCounters; ++i) s.counters[i] -= before[i];
            s.upload_owned = mine.upload_owned;
            s.resolved = smoother().resolved_upload_count();
            seen.push_back(s);
        }
        return seen;
    };
    const std::vector<Seen> full = run(kFull, 5);
    for (const Road road : {kQuick, kFanOut}) {
        SCOPED_TRACE(road == kQuick ? "the instance's quick answer" : "the fan-out");
        const std::vector<Seen> quick = run(road, road == kQuick ? 6.0f : 7.0f);
        fixture::set_high_frame_rate(true);
        ASSERT_EQ(full.size(), std::size(frames));
        ASSERT_EQ(quick.size(), std::size(frames));
        EXPECT_EQ(full[0].answer, 1) << "the table starts from an owned bind";
        EXPECT_GT(full.back().counters[offsetof(ActorCounters, resets) / sizeof(uint64_t)], 0u)
            << "the table resets the instance";
        for (size_t f = 0; f < std::size(frames); ++f) {
            SCOPED_TRACE(frames[f].what);
            EXPECT_EQ(quick[f].answer, full[f].answer);
            EXPECT_EQ(quick[f].upload_owned, full[f].upload_owned);
            EXPECT_EQ(quick[f].resolved, full[f].resolved);
            for (size_t i = 0; i < kCounters; ++i)
                EXPECT_EQ(quick[f].counters[i], full[f].counters[i]) << "counter " << i;
        }
    }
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

// Player 1's step runs before the companion's: the presentation flag each
// reads shows whether the other has stood down (cleared its upload mark).
struct OrderSpy {
    std::vector<std::pair<int, int>> marks;
};
OrderSpy& order_spy() {
    static OrderSpy spy;
    return spy;
}

int spying_flag() {
    const PaceThreadState& state = pace_thread_state();
    order_spy().marks.emplace_back(state.uploads[0].upload_owned, state.uploads[1].upload_owned);
    return 0;
}

TEST(MotionHookOrder, PlayerOneIsAskedBeforeTheCompanion) {
    struct Hook {
        const char* what;
        void (*call)();
    };
    const Hook hooks[] = {
        {"the query", [] { motion_hooks_query(0x7100000000, 64); }},
        {"the flush", [] { motion_hooks_flush(); }},
    };
    for (const Hook& h : hooks) {
        SCOPED_TRACE(h.what);
        fixture::set_high_frame_rate(true);
        fixture::feed_to_next_tick();
        // Made before the marks are set: making an instance clears its mark.
        c02_smoother().reset();
        c04_smoother().reset();
        PaceThreadState& state = pace_thread_state();
        state.uploads[0].upload_owned = 1;
        state.uploads[1].upload_owned = 1;
        order_spy().marks.clear();
        set_presentation_flag_for_testing(&spying_flag);
        h.call();
        fixture::set_high_frame_rate(true);
        const std::vector<std::pair<int, int>> expected = {{1, 1}, {0, 1}};
        EXPECT_EQ(order_spy().marks, expected);
        EXPECT_EQ(state.uploads[1].upload_owned, 0) << "the companion was asked too";
    }
}

INSTANTIATE_TEST_SUITE_P(BothCharacters, Uploads, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "c04" : "c02"; });

} // namespace
