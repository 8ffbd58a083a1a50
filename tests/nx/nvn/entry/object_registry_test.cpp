// The object registry through the calls its users make: initialise,
// finalise, typed lookups inside and outside replay, reclaim with the pool
// publication step.
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/draw/snapshot_versions.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/pool_publication.h"
#include "nx/nvn/resources/resource_objects.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <set>
#include <thread>

namespace nx::nvn {
namespace {

std::set<const void*>& destroyed() {
    static std::set<const void*> set;
    return set;
}

// A texture whose destruction the test can see.
class WatchedTexture : public Texture {
public:
    WatchedTexture() { destroyed().erase(this); } // the address may be a freed one's
    ~WatchedTexture() override { destroyed().insert(this); }
};

bool alive(const void* object) {
    return destroyed().count(object) == 0;
}

// Every test leaves replay consuming everything and nothing retired.
class ObjectRegistryTest : public ::testing::Test {
protected:
    void TearDown() override {
        end_replay_marks();
        set_replayed_mark(kAllMarks);
        reclaim_retired_objects();
    }
};

TEST_F(ObjectRegistryTest, ReplacedObjectLivesUntilReplayPassesItsRetireMark) {
    constexpr uint64_t a = 0x1000100000;
    auto* first = initialize_object<WatchedTexture>(a);
    const uint64_t recorded_at = current_mark();

    begin_replay_marks(recorded_at);
    ASSERT_EQ(find_texture(a), first);

    advance_mark(); // the re-initialise below is a recorded change
    auto* second = initialize_object<WatchedTexture>(a);
    const uint64_t retired_at = current_mark();

    // The replay at the older mark keeps resolving the object it started with.
    EXPECT_EQ(find_texture(a), first);
    set_replayed_mark(retired_at - 1);
    reclaim_retired_objects();
    EXPECT_TRUE(alive(first));
    EXPECT_EQ(find_texture(a), first);
    end_replay_marks();

    // New lookups see the replacement at once.
    EXPECT_EQ(find_texture(a), second);

    set_replayed_mark(retired_at);
    reclaim_retired_objects();
    EXPECT_FALSE(alive(first));
    EXPECT_TRUE(alive(second));
}

TEST_F(ObjectRegistryTest, FinaliseKeepsTheObjectUntilReclaimReachesItsMark) {
    constexpr uint64_t a = 0x1000200000;
    auto* texture = initialize_object<WatchedTexture>(a);
    advance_mark();
    destroy_object(a);
    const uint64_t retired_at = current_mark();
    EXPECT_EQ(find_texture(a), nullptr);

    set_replayed_mark(retired_at - 1);
    reclaim_retired_objects();
    EXPECT_TRUE(alive(texture));
    set_replayed_mark(retired_at);
    reclaim_retired_objects();
    EXPECT_FALSE(alive(texture));

    destroy_object(a); // an unknown address is harmless
    EXPECT_EQ(find_texture(a), nullptr);
}

TEST_F(ObjectRegistryTest, AllMarksReclaimsEverythingRetired) {
    std::vector<WatchedTexture*> textures;
    set_replayed_mark(1);
    for (uint64_t k = 0; k < 5; ++k) {
        advance_mark();
        textures.push_back(initialize_object<WatchedTexture>(0x1000300000 + k * 0x100));
        destroy_object(0x1000300000 + k * 0x100);
    }
    {
        ExclusiveRegistryLock lock;
        retire_object(nullptr); // an empty entry is kept in order and dropped
    }
    reclaim_retired_objects();
    EXPECT_EQ(retired_object_count(), 6u);
    set_replayed_mark(kAllMarks);
    reclaim_retired_objects();
    EXPECT_EQ(retired_object_count(), 0u);
    for (WatchedTexture* t : textures) EXPECT_FALSE(alive(t));
}

TEST_F(ObjectRegistryTest, LookupOfAnotherClassIsNullAndTheNullIsCachedLockFree) {
    constexpr uint64_t a = 0x1000400000;
    initialize_object<WatchedTexture>(a);
    EXPECT_EQ(find_command_buffer(a), nullptr);
    ASSERT_NE(find_texture(a), nullptr);

    // Another thread holds the lock exclusively without changing anything
    // (the counter is not touched): the cached null must not wait for it.
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([&] {
        AcquireSRWLockExclusive(&object_registry_lock().lock);
        SetEvent(held);
        WaitForSingleObject(release, INFINITE);
        ReleaseSRWLockExclusive(&object_registry_lock().lock);
    });
    ASSERT_EQ(WaitForSingleObject(held, 5000), WAIT_OBJECT_0);
    std::atomic<int> answered{0};
    std::thread lookup([&] {
        find_command_buffer(a); // fills this thread's cache: blocks until released
        answered = 1;
    });
    // The main thread's own cached null answers at once.
    EXPECT_EQ(find_command_buffer(a), nullptr);
    Sleep(50);
    EXPECT_EQ(answered.load(), 0); // a fresh thread has no cache and waits
    SetEvent(release);
    holder.join();
    lookup.join();
    EXPECT_EQ(answered.load(), 1);
    CloseHandle(held);
    CloseHandle(release);

    // A change invalidates the cached null.
    destroy_object(a);
    initialize_command_buffer(a);
    EXPECT_NE(find_command_buffer(a), nullptr);
    finalize_command_buffer(a);
}

TEST_F(ObjectRegistryTest, AddressesSharingAPlainCacheEntryEvictEachOther) {
    constexpr uint64_t a = 0x1000001000, b = 0x1000001040;
    static_assert(plain_lookup_index(a) == 2 && plain_lookup_index(b) == 2);
    auto* ta = initialize_object<WatchedTexture>(a);
    auto* tb = initialize_object<WatchedTexture>(b);
    const PlainLookupEntry& entry =
        object_thread_state().plain[static_cast<uint32_t>(ObjectKind::texture)][2];
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(find_texture(a), ta);
        EXPECT_EQ(entry.address, a);
        EXPECT_EQ(find_texture(b), tb);
        EXPECT_EQ(entry.address, b);
    }
    destroy_object(a);
    destroy_object(b);
}

// The plain cache's answer belongs to the mark it was found at: a lookup at
// another mark, with nothing else changed, looks again.
TEST_F(ObjectRegistryTest, PlainCacheAnswersOnlyAtTheMarkItWasFoundAt) {
    constexpr uint64_t a = 0x1000600000;
    auto* first = initialize_object<WatchedTexture>(a);
    const uint64_t before = current_mark();
    WatchedTexture* second;
    {
        ExclusiveRegistryLock lock;
        record_object_change(a);
        std::unique_ptr<Object>& slot = object_registry_slot(a);
        retire_object(std::move(slot));
        auto fresh = std::make_unique<WatchedTexture>();
        second = fresh.get();
        slot = std::move(fresh);
    }
    ASSERT_EQ(find_texture(a), second);
    // No replay serial: the plain cache serves the lookups at both marks.
    set_thread_replay_marks(0, before);
    EXPECT_EQ(find_texture(a), first);
    EXPECT_EQ(find_texture(a), first);
    set_thread_replay_marks(0, 0);
    EXPECT_EQ(find_texture(a), second);
    destroy_object(a);
}

TEST_F(ObjectRegistryTest, ReplayCacheKeepsNoNulls) {
    constexpr uint64_t a = 0x1000500000;
    begin_replay_marks(0);
    EXPECT_EQ(find_texture(a), nullptr);
    auto* t = initialize_object<WatchedTexture>(a);
    EXPECT_EQ(find_texture(a), t); // a cached null would hide it for the whole replay
    end_replay_marks();
    destroy_object(a);
}

class DescriptorPoolObject : public DescriptorPool {};

TEST_F(ObjectRegistryTest, PublicationOfAReplacedPoolIsRetiredThenErasedAtTheNextReclaim) {
    constexpr uint64_t kept_at = 0x1000600000, replaced_at = 0x1000600100;
    auto* kept = initialize_object<DescriptorPoolObject>(kept_at);
    auto* replaced = initialize_object<DescriptorPoolObject>(replaced_at);
    PoolPublisher& publisher = pool_publisher();
    publisher.records.clear();
    publisher.records.push_back({kept_at, 0, 0, kept, 1, 0, {}});
    publisher.records.push_back({replaced_at, 0, 0, replaced, 1, 0, {}});

    advance_mark();
    initialize_object<DescriptorPoolObject>(replaced_at); // another object at the address
    set_replayed_mark(1);                                 // below the record's retire mark
    reclaim_retired_objects();
    ASSERT_EQ(publisher.records.size(), 2u);
    const PoolPublication& record = publisher.records.back();
    EXPECT_EQ(record.pool, nullptr);
    EXPECT_EQ(record.live, 0);
    EXPECT_EQ(record.retired, 1);
    EXPECT_EQ(record.retire_mark, current_mark());

    set_replayed_mark(kAllMarks);
    // Retired by the previous reclaim; now its mark is reached, so it goes.
    reclaim_retired_objects();
    ASSERT_EQ(publisher.records.size(), 1u);
    EXPECT_EQ(publisher.records.front().pool, kept);
    EXPECT_EQ(publisher.records.front().retired, 0);
    publisher.records.clear();
    destroy_object(kept_at);
    destroy_object(replaced_at);
}

TEST_F(ObjectRegistryTest, PublicationRetiredAtAReclaimIsNotErasedByThatReclaim) {
    constexpr uint64_t a = 0x1000700000;
    auto* pool = initialize_object<DescriptorPoolObject>(a);
    PoolPublisher& publisher = pool_publisher();
    publisher.records.clear();
    publisher.records.push_back({a, 0, 0, pool, 1, 0, {}});
    destroy_object(a);
    set_replayed_mark(kAllMarks); // every mark reached at once
    reclaim_retired_objects();
    ASSERT_EQ(publisher.records.size(), 1u);
    EXPECT_EQ(publisher.records.front().retired, 1);
    reclaim_retired_objects();
    EXPECT_TRUE(publisher.records.empty());
}

TEST_F(ObjectRegistryTest, ReclaimDropsTheSnapshotVersionsReplayHasPassed) {
    // As the program's wiring installs them.
    set_snapshot_version_pruner(&prune_snapshot_versions);
    set_snapshot_versions_added_hook(&note_snapshot_versions_added);
    constexpr uint64_t a = 0x1000800000;
    auto* pool = initialize_object<DescriptorPoolObject>(a);
    PoolPublisher& publisher = pool_publisher();
    publisher.records.clear();
    publisher.records.push_back({a, 0, 0, pool, 1, 0, {}});
    auto snapshot = std::make_shared<int>(7);
    SnapshotVersionMap& versions = publisher.records.front().versions[1];
    versions[3] = {{1, snapshot}, {2, snapshot}, {5, snapshot}};
    versions[4] = {{2, snapshot}};
    note_snapshot_versions_added(4);
    const uint64_t live = live_snapshot_versions();
    set_replayed_mark(2);
    reclaim_retired_objects();
    ASSERT_EQ(versions.size(), 1u); // slot 4 emptied and gone
    ASSERT_EQ(versions[3].size(), 1u);
    EXPECT_EQ(versions[3][0].mark, 5u);
    EXPECT_EQ(live_snapshot_versions(), live - 3);
    EXPECT_EQ(snapshot.use_count(), 2); // the references of dropped versions went
    publisher.records.clear();
    destroy_object(a);
}

} // namespace
} // namespace nx::nvn
