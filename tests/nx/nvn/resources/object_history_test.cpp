// The object history through the calls the registry and replay make:
// changes recorded under the registry lock, lookups at a replay's mark,
// pruning as replay advances, and the janitor. Each run's switches decide
// what the cases expect.
#include "nx/core/os.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/janitor.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/resources_switches.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

std::set<const void*>& destroyed() {
    static std::set<const void*> set;
    return set;
}

class WatchedTexture : public Texture {
public:
    WatchedTexture() { destroyed().erase(this); }
    ~WatchedTexture() override { destroyed().insert(this); }
};

bool alive(const void* object) {
    return destroyed().count(object) == 0;
}

// The guest's initialise path of a texture: the change is recorded before
// the registry replaces what the address held.
WatchedTexture* initialize_texture(uint64_t a) {
    {
        ExclusiveRegistryLock lock;
        record_object_change(a);
    }
    return initialize_object<WatchedTexture>(a);
}

void finalize_texture(uint64_t a) {
    {
        ExclusiveRegistryLock lock;
        record_object_change(a);
    }
    destroy_object(a);
}

Object* at_mark(uint64_t a, uint64_t mark) {
    SharedRegistryLock lock;
    return lookup_object_at_mark(a, mark);
}

// Whether a replay sees the objects as its lists were recorded: not without
// history, nor when replay runs at the current mark.
bool sees_recorded_objects() {
    return !texture_race_old() && !mark_at_submit();
}

// The mark the calling thread replays at.
uint64_t replay_mark() {
    return object_thread_state().replay_mark;
}

size_t count_lines(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Every case leaves replay consuming everything, so nothing stays retired
// and the history is empty for the next.
class ObjectHistory : public ::testing::Test {
protected:
    void TearDown() override {
        end_replay_marks();
        set_replayed_mark(kAllMarks);
        reclaim_retired_objects();
        EXPECT_EQ(object_history_counts().entries, 0u);
    }
};

TEST_F(ObjectHistory, ReplayOfAListRecordedBeforeAReinitialiseSeesTheOldTexture) {
    constexpr uint64_t a = 0x1000200000;
    WatchedTexture* old_texture = initialize_texture(a);
    const uint64_t recorded_at = current_mark(); // the list's mark
    WatchedTexture* new_texture = initialize_texture(a);

    const uint64_t before = object_history_counts().texture_lookups_resolved;
    CaptureStderr();
    begin_replay_marks(recorded_at);
    for (int i = 0; i < 10000; ++i) {
        ASSERT_EQ(at_mark(a, replay_mark()), sees_recorded_objects() ? old_texture : new_texture);
    }
    // The typed lookup of a replay goes through the same history.
    EXPECT_EQ(find_texture(a), sees_recorded_objects() ? old_texture : new_texture);
    end_replay_marks();
    const std::string log = GetCapturedStderr();

    const char* line = "replay lookups resolved a texture re-initialized or finalized mid-replay";
    if (!sees_recorded_objects()) {
        EXPECT_EQ(count_lines(log, line), 0u);
        EXPECT_EQ(object_history_counts().entries, 0u);
        EXPECT_FALSE(alive(old_texture)); // destroyed at the replay's start
        destroy_object(a);
        return;
    }
    const uint64_t after = object_history_counts().texture_lookups_resolved;
    size_t expected = 0;
    for (uint64_t n = before + 1; n <= after; ++n)
        if (n == 1 || n == 100 || n % 10000 == 0) ++expected;
    EXPECT_EQ(after - before, 10001u);
    EXPECT_EQ(count_lines(log, line), expected);
    if (before == 0) {
        EXPECT_NE(log.find("nvn: 1 replay lookups resolved a texture re-initialized or finalized "
                           "mid-replay (1000200000)"),
                  std::string::npos);
        EXPECT_NE(log.find("nvn: 100 replay lookups"), std::string::npos);
        EXPECT_NE(log.find("nvn: 10000 replay lookups"), std::string::npos);
    }
    EXPECT_TRUE(alive(old_texture)); // replay has not passed its change

    // A later replay at the current mark passes the change: the old texture
    // goes and its entry with it.
    begin_replay_marks(current_mark());
    EXPECT_EQ(at_mark(a, current_mark()), new_texture);
    EXPECT_FALSE(alive(old_texture));
    EXPECT_EQ(object_history_counts().entries, 0u);
    end_replay_marks();
    destroy_object(a);
}

TEST_F(ObjectHistory, ATextureCreatedWhereTheListSawNothing) {
    constexpr uint64_t a = 0x1000210000;
    const uint64_t recorded_at = current_mark();
    WatchedTexture* created = initialize_texture(a);
    begin_replay_marks(recorded_at);
    Object* seen = at_mark(a, replay_mark());
    if (mark_empty_old() && sees_recorded_objects()) {
        EXPECT_EQ(seen, nullptr);
    } else {
        EXPECT_EQ(seen, created);
    }
    end_replay_marks();
    destroy_object(a);
}

TEST_F(ObjectHistory, AFinalisedTextureStaysLiveForTheListsThatNamedIt) {
    constexpr uint64_t a = 0x1000220000;
    WatchedTexture* texture = initialize_texture(a);
    const uint64_t recorded_at = current_mark();
    finalize_texture(a);
    begin_replay_marks(recorded_at);
    {
        SharedRegistryLock lock;
        if (!sees_recorded_objects()) {
            EXPECT_EQ(lookup_object_at_mark(a, replay_mark()), nullptr);
            EXPECT_FALSE(object_was_live_at_mark(a, replay_mark(), texture));
            EXPECT_FALSE(alive(texture));
        } else {
            EXPECT_EQ(lookup_object_at_mark(a, recorded_at), texture);
            EXPECT_TRUE(object_was_live_at_mark(a, recorded_at, texture));
            EXPECT_FALSE(object_was_live_at_mark(a, current_mark(), texture));
            // Synthetic copies and mark 0 have no history.
            EXPECT_FALSE(object_was_live_at_mark(kSyntheticObjectBase | a, recorded_at, texture));
            EXPECT_FALSE(object_was_live_at_mark(a, 0, texture));
            EXPECT_EQ(lookup_object_at_mark(a, 0), nullptr);
        }
    }
    end_replay_marks();
}

// Which mark a replay runs at, against the submission's mark and the
// replayed mark so far.
TEST_F(ObjectHistory, TheReplayMarkFollowsTheSubmissionAndNeverGoesBack) {
    if (texture_race_old()) {
        begin_replay_marks(current_mark());
        EXPECT_EQ(replayed_mark(), kAllMarks);
        EXPECT_EQ(object_thread_state().replay_mark, 0u);
        return;
    }
    set_replayed_mark(kAllMarks);
    const uint64_t base = advance_mark();
    for (int i = 0; i < 4; ++i) advance_mark();
    const uint64_t now = current_mark(); // base + 4
    struct Case {
        const char* what;
        uint64_t replayed_before;
        uint64_t submission;
        uint64_t expected; // without NX_MARK_AT_SUBMIT
    } cases[] = {
        {"nothing replayed, submission below now", kAllMarks, base + 1, base + 1},
        {"no lists: the current mark", kAllMarks, 0, now},
        {"above the current mark: the current mark", kAllMarks, now + 10, now},
        {"below the replayed mark: the replayed mark", base + 3, base + 1, base + 3},
        {"above the replayed mark", base + 1, base + 2, base + 2},
    };
    uint64_t serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_replayed_mark(c.replayed_before);
        begin_replay_marks(c.submission);
        uint64_t expected = c.expected;
        if (mark_at_submit())
            expected = c.replayed_before == kAllMarks ? now : std::max(now, c.replayed_before);
        EXPECT_EQ(replayed_mark(), expected);
        EXPECT_EQ(object_thread_state().replay_mark, expected);
        EXPECT_GT(object_thread_state().replay_serial, serial); // a fresh scope each time
        serial = object_thread_state().replay_serial;
        end_replay_marks();
        EXPECT_EQ(object_thread_state().replay_mark, 0u);
        EXPECT_EQ(object_thread_state().replay_serial, 0u);
    }
}

TEST_F(ObjectHistory, APoolSlotRegisteredAgainReadsTheEarlierSlot) {
    constexpr uint64_t pool = 0x1000300000;
    TextureSlot first{};
    std::memset(first.bytes, 0x11, sizeof first.bytes);
    SamplerSlot sampler{};
    std::memset(sampler.bytes, 0x22, sizeof sampler.bytes);
    sampler.extra = 7;
    const uint64_t recorded_at = current_mark();
    {
        ExclusiveRegistryLock lock; // slot 3 is registered again; slot 4 is untouched
        record_texture_slot_change(pool, 3, first);
        record_sampler_slot_change(pool, 3, sampler);
    }
    const uint64_t before = object_history_counts().slot_lookups_resolved;
    CaptureStderr();
    begin_replay_marks(recorded_at);
    TextureSlot out{};
    SamplerSlot sampler_out{};
    bool supplied, other_slot, sampler_supplied, later;
    {
        SharedRegistryLock lock;
        supplied = texture_pool_slot_at_mark(pool, 3, replay_mark(), out);
        other_slot = texture_pool_slot_at_mark(pool, 4, replay_mark(), out);
        sampler_supplied = sampler_pool_slot_at_mark(pool, 3, replay_mark(), sampler_out);
        later = texture_pool_slot_at_mark(pool, 3, current_mark(), out);
    }
    end_replay_marks();
    const std::string log = GetCapturedStderr();
    EXPECT_FALSE(other_slot);
    EXPECT_FALSE(later); // at the current mark the current slot applies
    if (!sees_recorded_objects()) {
        EXPECT_FALSE(supplied);
        EXPECT_FALSE(sampler_supplied);
        return;
    }
    ASSERT_TRUE(supplied);
    EXPECT_EQ(std::memcmp(out.bytes, first.bytes, sizeof out.bytes), 0);
    ASSERT_TRUE(sampler_supplied);
    EXPECT_EQ(std::memcmp(sampler_out.bytes, sampler.bytes, sizeof sampler.bytes), 0);
    EXPECT_EQ(sampler_out.extra, 7u);
    EXPECT_EQ(object_history_counts().slot_lookups_resolved, before + 1);
    if (before == 0) {
        EXPECT_NE(
            log.find("nvn: 1 replay lookups resolved a pool slot registered again mid-replay"),
            std::string::npos);
    }
}

TEST_F(ObjectHistory, PruningKeepsOnlyTheChangesReplayHasNotPassed) {
    if (texture_race_old()) GTEST_SKIP() << "no history is kept";
    constexpr uint64_t a = 0x1000400000, b = 0x1000410000;
    initialize_texture(a);
    const uint64_t first_change = current_mark();
    WatchedTexture* second = initialize_texture(a);
    initialize_texture(b);
    initialize_texture(a);
    {
        ExclusiveRegistryLock lock;
        record_texture_slot_change(0x1000500000, 0, TextureSlot{});
    }
    EXPECT_EQ(object_history_counts().entries, 5u);
    {
        ExclusiveRegistryLock lock;
        prune_object_history(first_change + 1); // the first two of a
    }
    const ObjectHistoryCounts counts = object_history_counts();
    EXPECT_EQ(counts.entries, 3u);
    EXPECT_EQ(counts.object_keys, 2u);
    EXPECT_EQ(counts.texture_slot_keys, 1u);
    // The remaining entry of a still answers for marks after the pruned ones.
    EXPECT_EQ(at_mark(a, first_change + 2), second);
    destroy_object(a);
    destroy_object(b);
}

TEST(Janitor, RunsJobsInPostingOrderAndReleasesTheFlagWaiter) {
    std::vector<int> order;
    volatile uint8_t flags[50] = {};
    const DWORD poster = GetCurrentThreadId();
    std::atomic<int> on_poster{0};
    std::string name = "unread";
    for (int i = 0; i < 50; ++i)
        post_janitor_job([&, i] {
            if (GetCurrentThreadId() == poster) ++on_poster;
            if (i == 0) name = nx::os::thread_name();
            if (i % 10 == 0) Sleep(1); // the waiter outlasts its spin now and then
            order.push_back(i);
            set_janitor_flag(flags[i]);
        });
    for (int i = 0; i < 50; ++i) wait_janitor_flag(flags[i]);
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    if (janitor_enabled()) {
        EXPECT_TRUE(janitor_started());
        EXPECT_EQ(on_poster.load(), 0);
        EXPECT_EQ(name, "nvn janitor");
    } else {
        EXPECT_FALSE(janitor_started());
        EXPECT_EQ(on_poster.load(), 50); // inline
    }
}

} // namespace
} // namespace nx::nvn
