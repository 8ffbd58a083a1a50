/*
 * Drives the player's smoother (c02) and the companion's (c04) through their hooks against a
 * fixture world, and checks the state they leave. A case feeds frames to reach a new tick, writes
 * a position, and gets back a publication code, or -1 when nothing was published. The smoothers
 * are shared by the cases and outlive them, so the fixtures reset them before and after use. The
 * companion's cases also damage the list through which it is recognised, and the last case changes
 * the player's chain from a second thread during the writes.
 */
#include "nx/pace/actor_smoother.h"

#include "actor_fixture.h"
#include "nx/pace/clock.h"
#include "nx/pace/motion_subject.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

using namespace nx::pace;
using nx::pace::fixture::ActorWorld;
using nx::pace::fixture::Character;

// The address is used directly as a host pointer. T fixes how many bytes are written, which is why
// callers spell out put<uint64_t>: with T deduced from a literal 0, only the four bytes of an int
// would be replaced and half of an old link would remain.
template <typename T> void put(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &value, sizeof value);
}

// Compares exactly, with no tolerance: positions have to come through the smoother bit for bit.
bool at(const float p[3], float x, float y, float z) {
    return p[0] == x && p[1] == y && p[2] == z;
}

// Both characters, at rest at the origin, in a 120 Hz frame.
class Smoothing : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        fixture::set_high_frame_rate(true);
        ActorWorld::set_pause(false);
        character_ = companion() ? world_.build_companion() : world_.build_player();
        // Reset once the character exists, then move to a new tick, so that a test's first write
        // does not share its tick with anything before it. The counters are read last, which keeps
        // whatever the setup adds out of the differences.
        smoother().reset();
        fixture::feed_to_next_tick();
        base_ = state().counters;
    }
    // Runs while world_ still exists. Without it the smoother would carry this world's addresses
    // into the next case.
    void TearDown() override { smoother().reset(); }

    bool companion() const { return GetParam(); }
    ActorSmoother& smoother() const { return companion() ? c04_smoother() : c02_smoother(); }
    int write(float x, float y, float z) {
        return ActorWorld::write_position(character_, x, y, z, companion());
    }
    ActorSmootherState state() const { return smoother().state(); }
    // The bind with the subject set as the game's actor update sets it.
    void bind(uint64_t return_address, uint64_t mode) {
        // The exchange hands back the previous subject, which is restored after the bind, so the
        // subject is in place just for that call.
        const uint64_t subject = exchange_motion_subject(character_.actor);
        smoother().on_bind(character_.model, character_.source, return_address, mode);
        set_motion_subject(subject);
    }

    // Counters are never reset: each test reads how far they moved.
    uint64_t published() const { return state().counters.published - base_.published; }
    uint64_t coalesced() const { return state().counters.coalesced - base_.coalesced; }

    ActorWorld world_;
    Character character_{};
    ActorCounters base_{};
};

TEST_P(Smoothing, PublicationsFillTheHistoryNewestFirst) {
    EXPECT_EQ(write(1, 0, 0), kPublicationAdvanced) << "from the rest position the lifetime saw";
    ActorSmootherState s = state();
    ASSERT_TRUE(s.lifetime.active);
    EXPECT_EQ(s.lifetime.snapshot.model, character_.model);
    // The tracker holds one step: previous is where the model stood, current is where it was
    // written.
    EXPECT_TRUE(at(s.tracker.previous, 0, 0, 0) && at(s.tracker.current, 1, 0, 0));
    EXPECT_TRUE(at(s.history[0].position, 1, 0, 0));
    EXPECT_TRUE(at(s.history[1].position, 0, 0, 0)) << "the lifetime's start";
    // No frame has been fed since the write, so pacing_word() still returns the word the entry was
    // stamped with.
    EXPECT_EQ(s.history[0].word, pacing_word());
    EXPECT_GT(s.history[0].sequence, s.history[1].sequence);
    EXPECT_EQ(published(), 1u);

    // One write per tick, so that each advances instead of being merged with the one before.
    for (int i = 2; i <= 5; ++i) {
        fixture::feed_to_next_tick();
        EXPECT_EQ(write(static_cast<float>(i), 0, 0), kPublicationAdvanced) << i;
    }
    s = state();
    // Newest first: history[0] is 5, history[1] is 4, and so on. The positions 0 to 5 give six
    // entries in all, so this check holds for a depth of up to six.
    for (int i = 0; i < kHistoryDepth; ++i) {
        EXPECT_TRUE(s.history[i].valid);
        EXPECT_TRUE(at(s.history[i].position, static_cast<float>(5 - i), 0, 0)) << i;
    }
    EXPECT_TRUE(at(s.last_published_position, 5, 0, 0));
    EXPECT_EQ(s.last_published_word, pacing_word());

    // Standing still: counted, but nothing committed.
    fixture::feed_to_next_tick();
    EXPECT_EQ(write(5, 0, 0), kPublicationUnchanged);
    EXPECT_EQ(state().history[0].sequence, s.history[0].sequence);
    // Five moves plus the one write that stood still.
    EXPECT_EQ(published(), 6u);
}

TEST_P(Smoothing, AJumpRestartsTheTracker) {
    ASSERT_EQ(write(1, 0, 0), kPublicationAdvanced);
    fixture::feed_to_next_tick();
    // A step of about 256.01 from x = 1. A restart puts the new position into both previous and
    // current, so the two span no distance and moved is 0, while the history still takes the
    // position as its newest entry.
    EXPECT_EQ(write(257.01f, 0, 0), kPublicationRestarted);
    const ActorSmootherState s = state();
    EXPECT_TRUE(at(s.tracker.previous, 257.01f, 0, 0) && at(s.tracker.current, 257.01f, 0, 0));
    EXPECT_EQ(s.tracker.moved, 0);
    EXPECT_TRUE(at(s.history[0].position, 257.01f, 0, 0));
}

TEST_P(Smoothing, TwoPositionsInOneTickCoalesce) {
    fixture::feed_to_next_tick();
    ASSERT_EQ(write(1, 0, 0), kPublicationAdvanced);
    // No frame is fed between the writes, so both fall in one tick. The second replaces current
    // and the newest history entry but leaves previous alone: the step becomes 0 to 1.5, not 1 to
    // 1.5.
    EXPECT_EQ(write(1.5f, 0, 0), kPublicationRevised);
    const ActorSmootherState s = state();
    EXPECT_EQ(coalesced(), 1u);
    EXPECT_TRUE(at(s.tracker.previous, 0, 0, 0)) << "kept from the first";
    EXPECT_TRUE(at(s.tracker.current, 1.5f, 0, 0));
    EXPECT_TRUE(at(s.history[0].position, 1.5f, 0, 0));
}

TEST_P(Smoothing, OtherWritesAreNotPublications) {
    struct Case {
        const char* what;
        uint64_t return_address;
        // The all-ones mode would be -1 in a signed comparison and pass under an upper limit, so
        // the mode has to be compared as unsigned.
        uint64_t mode;
    } const cases[] = {
        {"another call site", actor_layout::kPositionCallSite + 4, 0},
        {"mode 2", actor_layout::kPositionCallSite, 2},
        {"mode far above", actor_layout::kPositionCallSite, ~uint64_t{0}},
    };
    for (const Case& c : cases) {
        // Source and model get the same position, so the write does land. That leaves the call
        // site or the mode as the reason for the refusal.
        ActorWorld::set_source(character_, 3, 0, 0);
        bind(c.return_address, c.mode);
        ActorWorld::set_position(character_.model, 3, 0, 0);
        EXPECT_EQ(smoother().on_publication(character_.model), -1) << c.what;
        EXPECT_FALSE(state().lifetime.active) << c.what;
    }
    EXPECT_EQ(published(), 0u);
}

TEST_P(Smoothing, AWriteThatDidNotLandIsNotPublished) {
    ActorWorld::set_source(character_, 3, 0, 0);
    bind(actor_layout::kPositionCallSite, 1);
    // The source says z = 0 but the model ends at 0.5. A difference on one axis is enough to
    // refuse, even from the right call site.
    ActorWorld::set_position(character_.model, 3, 0, 0.5f);
    EXPECT_EQ(smoother().on_publication(character_.model), -1);
    // Nor a second publication on the same record.
    EXPECT_EQ(smoother().on_publication(character_.model), -1);
    EXPECT_EQ(published(), 0u);
}

TEST_P(Smoothing, APauseResetsTheInstance) {
    ASSERT_EQ(write(1, 0, 0), kPublicationAdvanced);
    // Read after the first write, so that only what the pause causes is counted.
    const uint64_t resets = state().counters.resets;
    ActorWorld::set_pause(true);
    fixture::feed_to_next_tick();
    EXPECT_EQ(write(2, 0, 0), -1);
    EXPECT_FALSE(state().lifetime.active);
    EXPECT_EQ(state().counters.resets, resets + 1);
    EXPECT_FALSE(state().history[0].valid);
}

TEST_P(Smoothing, TheFirstNormalFrameResetsOnce) {
    ASSERT_EQ(write(1, 0, 0), kPublicationAdvanced);
    const uint64_t resets = state().counters.resets;
    fixture::feed_frame_30();
    // Three writes in one 30 Hz frame and a fourth in the next add up to a single reset: once the
    // instance has been reset, further normal frames leave the counter alone.
    for (int hook = 0; hook < 3; ++hook) EXPECT_EQ(write(2, 0, 0), -1);
    EXPECT_EQ(state().counters.resets, resets + 1);
    EXPECT_FALSE(state().lifetime.active);
    fixture::feed_frame_30();
    EXPECT_EQ(write(3, 0, 0), -1);
    EXPECT_EQ(state().counters.resets, resets + 1);

    // Back to smoothing: the first write in a smoothing frame arms the reset
    // again and starts afresh.
    fixture::set_high_frame_rate(true);
    fixture::feed_to_next_tick();
    fixture::feed_to_next_tick();
    EXPECT_EQ(write(4, 0, 0), kPublicationAdvanced);
}

TEST_P(Smoothing, AnObjectResetHoldsTheModelUntilItsNextPublication) {
    ASSERT_EQ(write(1, 0, 0), kPublicationAdvanced);
    const uint64_t first = state().lifetime.id;
    smoother().on_object_reset(character_.model);
    ActorSmootherState s = state();
    EXPECT_FALSE(s.lifetime.active);
    EXPECT_EQ(s.held_model, character_.model);
    // A lifetime start from outside the publication side is refused.
    ActorSnapshot snapshot = s.lifetime.snapshot;
    // Names the held model explicitly, since the lifetime the snapshot comes from has ended. The
    // claim is then for exactly the model on hold.
    snapshot.model = character_.model;
    EXPECT_FALSE(smoother().claim_lifetime(snapshot, pacing_word(), false));

    fixture::feed_to_next_tick();
    // A publication lifts the hold and opens a new lifetime with a higher id, so the two lifetimes
    // of the same model can be told apart.
    EXPECT_EQ(write(2, 0, 0), kPublicationAdvanced);
    s = state();
    EXPECT_EQ(s.held_model, 0u);
    EXPECT_TRUE(s.lifetime.active);
    EXPECT_GT(s.lifetime.id, first);
    EXPECT_TRUE(at(s.tracker.previous, 1, 0, 0)) << "the new lifetime starts where it stood";
    // A model of 0 must not count as a match, although held_model is 0 again at this point: the
    // running lifetime stays.
    smoother().on_object_reset(0);
    EXPECT_TRUE(state().lifetime.active);
}

TEST_P(Smoothing, LinksOnFaultingPagesAreRefused) {
    struct Case {
        const char* what;
        uint64_t page;
        bool guard;
    } const cases[] = {{"unmapped", world_.unmapped_page(), false},
                       {"guarded", world_.guard_page(), true}};
    for (const Case& c : cases) {
        smoother().reset();
        // Breaks the model's chain at its parent link. Reading through it would fault, so the
        // write has to come back with -1 instead of ending the process.
        put<uint64_t>(character_.model + actor_layout::kModelParent, c.page + 0x100);
        EXPECT_EQ(write(1, 0, 0), -1) << c.what;
        EXPECT_FALSE(state().lifetime.active) << c.what;
        // Touching a guard page takes its guard off, so the page must still be guarded after the
        // walk has refused it.
        if (c.guard) {
            EXPECT_TRUE(ActorWorld::still_guarded(c.page));
        }
    }
    // No reset comes between the last refusal and the next write: a refused chain leaves nothing
    // behind that would block a repaired one.
    put<uint64_t>(character_.model + actor_layout::kModelParent, character_.parent);
    EXPECT_EQ(write(2, 0, 0), kPublicationAdvanced) << "from where the refused write left it";
}

TEST_P(Smoothing, TheControlRegisterSurvivesAHook) {
    // The default MXCSR value with its exceptions masked, plus flush to zero, denormals are zero
    // and round toward zero, 0xFFC0 in all. A hook that sets its own mode has to put this one back
    // on the early path and on the full path. The low six bits, the exception flags, are clear
    // here and so must be clear afterwards.
    const unsigned modes = 0x1F80 | 0x8000 | 0x0040 | 0x6000;
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(modes);
    bind(0, 0); // an early return
    const unsigned after_early = _mm_getcsr();
    _mm_setcsr(modes);
    const int result = write(1, 0, 0); // the whole way
    const unsigned after_full = _mm_getcsr();
    // The thread's own mode returns before the expectations run, so they are not evaluated with
    // the altered rounding.
    _mm_setcsr(saved);
    EXPECT_EQ(after_early, modes);
    EXPECT_EQ(after_full, modes);
    EXPECT_EQ(result, kPublicationAdvanced);
}

// false pairs the player with c02 and true the companion with c04, so each case above runs once
// for each, under that suffix.
INSTANTIATE_TEST_SUITE_P(BothCharacters, Smoothing, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "c04" : "c02"; });

// Companion only. write() always goes to x = 1, so a case that expects an advance after an earlier
// write first puts the model back at 0; otherwise there would be no move to publish.
class CompanionList : public ::testing::Test {
protected:
    void SetUp() override {
        fixture::set_high_frame_rate(true);
        ActorWorld::set_pause(false);
        // Two entries come before the companion's own, so the walk has to follow links to reach
        // it.
        c_ = world_.build_companion(2);
        c04_smoother().reset();
        fixture::feed_to_next_tick();
    }
    void TearDown() override { c04_smoother().reset(); }
    int write() { return ActorWorld::write_position(c_, 1, 0, 0, true); }

    ActorWorld world_;
    Character c_{};
};

TEST_F(CompanionList, RecognisedOnlyWhileItsUpdateRuns) {
    ActorWorld::set_source(c_, 1, 0, 0);
    // Call site and mode are right and the position lands, so the missing subject is the only
    // ground left for refusing.
    c04_smoother().on_bind(c_.model, c_.source, actor_layout::kPositionCallSite, 0);
    ActorWorld::set_position(c_.model, 1, 0, 0);
    EXPECT_EQ(c04_smoother().on_publication(c_.model), -1) << "no motion subject";
    ActorWorld::set_position(c_.model, 0, 0, 0);
    EXPECT_EQ(write(), kPublicationAdvanced);
}

// In each refused list the trouble lies behind the companion's own entry. A walk that stopped at
// its first match would accept them, so it has to read on to the end.
TEST_F(CompanionList, AnActorTwiceOrALoopIsRefused) {
    const uint64_t head = world_.list_head();
    const uint64_t entry = world_.companion_entry();
    // The companion's entry is last: point it back at the head.
    put<uint64_t>(entry + actor_layout::kEntryNext, head);
    EXPECT_EQ(write(), -1) << "a loop";
    // A second entry holding the companion.
    const uint64_t twin = world_.allocate(0x40);
    put<uint64_t>(twin + actor_layout::kEntryObject, c_.actor);
    put<uint64_t>(entry + actor_layout::kEntryNext, twin);
    EXPECT_EQ(write(), -1) << "the actor twice";
    put<uint64_t>(twin + actor_layout::kEntryObject, 0);
    ActorWorld::set_position(c_.model, 0, 0, 0);
    EXPECT_EQ(write(), kPublicationAdvanced) << "an entry without an object is no rival";
    c04_smoother().reset();
    // A different actor whose model field names the companion's model: one model with two owners
    // is refused. The model goes back to 0 before the write, so the refusal cannot come from a
    // lack of movement.
    const uint64_t rival = world_.allocate(0x40);
    put<uint64_t>(rival + actor_layout::kActorModel, c_.model);
    put<uint64_t>(twin + actor_layout::kEntryObject, rival);
    ActorWorld::set_position(c_.model, 0, 0, 0);
    EXPECT_EQ(write(), -1) << "another entry with this model";
}

TEST_F(CompanionList, AListLinkOnAGuardPageIsRefusedAndStaysGuarded) {
    // The bad link sits behind the companion's entry: a match already found does not save a list
    // whose end cannot be read.
    put<uint64_t>(world_.companion_entry() + actor_layout::kEntryNext, world_.guard_page() + 64);
    EXPECT_EQ(write(), -1);
    EXPECT_TRUE(ActorWorld::still_guarded(world_.guard_page()));
}

// 128 entries are walked; one more is refused.
TEST(CompanionListLength, AtMost128Entries) {
    fixture::set_high_frame_rate(true);
    for (const int entries : {128, 129}) {
        ActorWorld world;
        ActorWorld::set_pause(false);
        // The companion comes after entries - 1 others. With 127 before it, it is entry 128 and is
        // found; with 128 before it, it is entry 129 and past the limit.
        const Character c = world.build_companion(entries - 1);
        c04_smoother().reset();
        fixture::feed_to_next_tick();
        EXPECT_EQ(ActorWorld::write_position(c, 1, 0, 0, true),
                  entries == 128 ? kPublicationAdvanced : -1)
            << entries;
        c04_smoother().reset();
    }
}

// Another thread switches player 1's actor between two models while its
// positions are published: every lifetime holds one model's own chain.
TEST(RewrittenChain, NoLifetimeHoldsAMixedChain) {
    fixture::set_high_frame_rate(true);
    ActorWorld world;
    ActorWorld::set_pause(false);
    const Character a = world.build_player();
    // The copy keeps a's actor, and build_model then gives b a model chain of its own: one actor,
    // two complete chains to switch between.
    Character b = a;
    world.build_model(2, 10, 89, b);
    c02_smoother().reset();
    fixture::feed_to_next_tick();

    std::atomic<bool> done{false};
    std::thread flipper([&] {
        // volatile keeps the compiler from dropping or merging the stores. It gives no ordering
        // between the threads, which suits the race wanted here.
        auto* model = reinterpret_cast<volatile uint64_t*>(a.actor + actor_layout::kActorModel);
        for (int i = 0; i < 200000; ++i) {
            *model = b.model;
            std::this_thread::yield();
            *model = a.model;
            std::this_thread::yield();
        }
        // Set after the last store, which put a's model back, so whoever sees done also finds the
        // actor on chain a.
        done = true;
    });
    // Counted instead of asserted: an ASSERT that left the function before the join would destroy
    // a joinable thread, which ends the process.
    uint64_t lifetimes = 0, mixed = 0;
    // Until the flipper ends, then a few more on the settled chain.
    for (int i = 0, after = 0; after < 8; ++i) {
        if (done.load()) ++after;
        if (i % 4 == 0) fixture::feed_frame_120();
        // Alternates the two characters during the switching, so writes meet both matching and
        // mismatched chains. Once the flipper is done, a is the one that fits, and these last
        // writes can still open a lifetime.
        const Character& c = i % 2 && after == 0 ? b : a;
        ActorWorld::write_position(c, static_cast<float>(i % 7), 0, 0, false);
        const ActorSmootherState s = c02_smoother().state();
        // A switch in the middle of a write may leave no lifetime at all. That is allowed; a
        // lifetime that did start is what gets judged.
        if (!s.lifetime.active) continue;
        ++lifetimes;
        const ActorSnapshot& got = s.lifetime.snapshot;
        // The four addresses must come from one character. A snapshot with a's model but b's
        // parent matches neither test and counts as mixed.
        const bool whole_a = got.model == a.model && got.parent == a.parent &&
                             got.bone_table == a.bones && got.node == a.node;
        const bool whole_b = got.model == b.model && got.parent == b.parent &&
                             got.bone_table == b.bones && got.node == b.node;
        if (!whole_a && !whole_b) ++mixed;
    }
    flipper.join();
    c02_smoother().reset();
    EXPECT_EQ(mixed, 0u);
    EXPECT_GT(lifetimes, 0u);
}

} // namespace
