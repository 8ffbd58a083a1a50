// The snapshot cache's limits and reuse, and the parse of VORELIN_PARALLEL107.
#include "nx/skin/range_snapshot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace nx::nvn::replay {
namespace {

// Seed 3 gives 3, 16, 29 and so on, wrapping at 256. Buffers from seeds 1 and 2 differ at every
// position, so stale contents in a reused snapshot cannot go unnoticed.
std::vector<uint8_t> bytes_of(uint64_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (uint64_t k = 0; k < n; ++k) v[k] = static_cast<uint8_t>(seed + k * 13);
    return v;
}

std::vector<uint8_t> bytes_in(const RangeSnapshot& s) {
    return {s.begin(), s.end()};
}

TEST(SnapshotCacheTest, SizesUpToTwoMebibytesAreCached) {
    struct Case {
        uint64_t size;
        uint64_t cached;
    };
    // The limit itself is still cached and one byte more is not. An uncached size, 0 included,
    // must still give a valid snapshot with the right bytes. Each case has a fresh cache, so the
    // count is that case's alone.
    for (const Case c : {Case{2097152, 1}, Case{2097153, 0}, Case{0, 0}, Case{1, 1}}) {
        SnapshotCache cache;
        const std::vector<uint8_t> source = bytes_of(c.size, 3);
        const SnapshotRef s = cache.take(source.data(), c.size);
        ASSERT_TRUE(s) << c.size;
        EXPECT_EQ(bytes_in(*s), source) << c.size;
        EXPECT_EQ(cache.cached_count(), c.cached) << c.size;
    }
}

TEST(SnapshotCacheTest, AFreeSnapshotIsReusedAndTheCursorMovesPastIt) {
    SnapshotCache cache;
    const std::vector<uint8_t> first = bytes_of(64, 1), second = bytes_of(64, 2);
    const RangeSnapshot* kept = nullptr;
    {
        // The inner scope drops the only outside reference, which frees the snapshot for reuse.
        // The raw pointer is kept just to compare addresses.
        const SnapshotRef s = cache.take(first.data(), 64);
        kept = s.get();
    }
    const uint64_t bytes = cache.cached_bytes();
    const SnapshotRef again = cache.take(second.data(), 64);
    EXPECT_EQ(again.get(), kept);
    EXPECT_EQ(bytes_in(*again), second);
    EXPECT_EQ(cache.cached_count(), 1u);
    // Reuse must not add the 64 bytes to the total a second time.
    EXPECT_EQ(cache.cached_bytes(), bytes);
    // Held now: the next request makes a new one.
    const SnapshotRef third = cache.take(first.data(), 64);
    EXPECT_NE(third.get(), kept);
    EXPECT_EQ(cache.cached_count(), 2u);
}

// Twelve of one size, all held but one: a request probes eight from the
// cursor and finds the free one only within them.
TEST(SnapshotCacheTest, OnlyEightReferencesAreProbed) {
    const std::vector<uint8_t> source = bytes_of(32, 9);
    // Offsets 0 and 7 are the first and last of the eight probes; 8 and 11 lie just and well
    // beyond them.
    for (const uint64_t ahead : {0u, 7u, 8u, 11u}) {
        SnapshotCache cache;
        std::vector<SnapshotRef> held;
        for (int k = 0; k < 12; ++k) held.push_back(cache.take(source.data(), 32));
        ASSERT_EQ(cache.cached_count(), 12u);
        // Counted from wherever the cursor stands, wrapping at 12. With the cursor at 9 and ahead
        // 7, the free entry is 16 % 12 = 4, and after the hit the cursor should be at 5.
        const uint64_t free_index = (cache.cursor(32) + ahead) % 12;
        const RangeSnapshot* free_one = held[free_index].get();
        held[free_index].reset();
        const SnapshotRef got = cache.take(source.data(), 32);
        if (ahead < 8) {
            EXPECT_EQ(got.get(), free_one) << ahead;
            EXPECT_EQ(cache.cached_count(), 12u) << ahead;
            EXPECT_EQ(cache.cursor(32), (free_index + 1) % 12) << ahead;
        } else {
            EXPECT_NE(got.get(), free_one) << ahead;
            // The free entry was out of reach, so a thirteenth was made and cached, although a
            // reusable one existed.
            EXPECT_EQ(cache.cached_count(), 13u) << ahead;
        }
    }
}

TEST(SnapshotCacheTest, TheCountAndByteLimitsStopCachingNotSnapshots) {
    const std::vector<uint8_t> one(1, 7);
    SnapshotCache by_count;
    std::vector<SnapshotRef> held;
    // All references stay held so that none can be reused. One-byte snapshots reach the limit of
    // 768 entries with only 768 bytes cached; the 769th is made but left out of the cache.
    for (int k = 0; k < 769; ++k) held.push_back(by_count.take(one.data(), 1));
    EXPECT_EQ(by_count.cached_count(), 768u);
    EXPECT_EQ(bytes_in(*held.back()), one);
    held.clear();

    const std::vector<uint8_t> big = bytes_of(2097152, 5);
    SnapshotCache by_bytes;
    // Here bytes run out first: 12 times 2097152 is 25165824, and the thirteenth is refused with
    // only 12 entries cached.
    for (int k = 0; k < 13; ++k) held.push_back(by_bytes.take(big.data(), big.size()));
    EXPECT_EQ(by_bytes.cached_count(), 12u);
    EXPECT_EQ(by_bytes.cached_bytes(), 25165824u);
    EXPECT_EQ(bytes_in(*held.back()), big);
}

TEST(SnapshotCacheTest, Parallel107IsTheLeadingInteger) {
    struct Case {
        std::optional<std::string> value;
        int64_t mode;
    };
    // An unset variable means 1, while an empty one means 0 like any text without leading digits.
    // "1.5" stops at the dot and gives 1.
    for (const Case& c : {Case{std::nullopt, 1}, Case{"1", 1}, Case{"1.5", 1}, Case{"2", 2},
                          Case{"abc", 0}, Case{"0", 0}, Case{"", 0}})
        EXPECT_EQ(parse_parallel107(c.value), c.mode) << c.value.value_or("(unset)");
}

// The process's requests go through the cache only when
// NX_SHADOW_SNAPSHOT_CACHE begins with "1" (runs of their own set it).
TEST(SnapshotSwitch, TheProcessCacheFollowsTheSwitch) {
    const char* v = std::getenv("NX_SHADOW_SNAPSHOT_CACHE");
    const bool on = v && v[0] == '1';
    const std::vector<uint8_t> source = bytes_of(96, 4);
    // The cache belongs to the whole process, so only the growth is checked. A free 96-byte
    // snapshot already in it would be reused and the count would not grow, so no earlier test may
    // leave one.
    const uint64_t before = snapshot_cache().cached_count();
    const SnapshotRef s = take_range_snapshot(source.data(), 96);
    EXPECT_EQ(bytes_in(*s), source);
    EXPECT_EQ(snapshot_cache().cached_count(), before + (on ? 1 : 0)) << (v ? v : "(unset)");
}

} // namespace
} // namespace nx::nvn::replay
