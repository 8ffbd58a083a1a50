// Region write-back: guest memory is pre-filled with a sentinel that differs
// from both the snapshot and the shadow, so every byte the write-back stored
// shows, and so does every byte it left alone.
#include "nx/skin/destination_shadows.h"
#include "nx/skin/parallel80_pool.h"
#include "nx/skin/range_snapshot.h"
#include "nx/skin/write_back.h"
#include "nx/skin/write_back_workers.h"
#include "tests/nx/skin/range_host.h"

#include <gtest/gtest.h>

#include <immintrin.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nx::nvn::replay {
namespace {

constexpr uint8_t kSentinel = 0xEE;
constexpr uint8_t kSnapshot = 0x11;

// A region whose shadow equals its snapshot except for the bytes a test
// changes, over a guest range holding the sentinel.
struct Fixture {
    std::vector<uint8_t> shadow, guest;
    std::shared_ptr<RangeSnapshot> snapshot;
    WriteBackRegion region;

    explicit Fixture(uint64_t size, uint64_t snapshot_size, bool host_ready = true)
        : shadow(size, kSnapshot), guest(size + 8, kSentinel),
          snapshot(std::make_shared<RangeSnapshot>(snapshot_size, kSnapshot)) {
        region.source = shadow.data();
        region.guest = reinterpret_cast<uint64_t>(guest.data());
        region.size = size;
        region.snapshot = snapshot;
        region.host_ready = host_ready ? 1 : 0;
    }
    void change(uint64_t at) { shadow[at] ^= 0x5A; }
    // Bytes [from, to) hold the shadow's bytes, or still the sentinel.
    void expect_shadow(uint64_t from, uint64_t to) const {
        for (uint64_t i = from; i < to; ++i) EXPECT_EQ(guest[i], shadow[i]) << "byte " << i;
    }
    void expect_untouched(uint64_t from, uint64_t to) const {
        for (uint64_t i = from; i < to; ++i) EXPECT_EQ(guest[i], kSentinel) << "byte " << i;
    }
};

bool has_avx2() {
    return IsProcessorFeaturePresent(40) != 0;
}

TEST(WriteBackOneRegion, SizeZeroWritesNothing) {
    Fixture f(0, 0);
    f.shadow.assign(8, 0);
    f.region.source = f.shadow.data();
    write_back_one_region(f.region, {false, false});
    f.expect_untouched(0, 8);
}

TEST(WriteBackOneRegion, CopiedWholeWithoutAFullSnapshotOrWhenAskedTo) {
    struct Case {
        const char* what;
        uint64_t snapshot_size;
        bool no_snapshot, whole;
    } cases[] = {
        {"snapshot of 100 bytes for 128", 100, false, false},
        {"no snapshot", 0, true, false},
        {"whole switch", 128, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(128, c.snapshot_size);
        if (c.no_snapshot) f.region.snapshot.reset();
        f.change(5);
        write_back_one_region(f.region, {c.whole, false});
        f.expect_shadow(0, 128);
        f.expect_untouched(128, 136);
    }
}

// Where the lanes stop and the bytes start: a lane (4 bytes) is stored whole
// when any byte of it changed, a tail byte alone.
TEST(WriteBackOneRegion, FortyBytesWithBlocksEndOnAWordThirtyNineWithoutOnBytes) {
    if (has_avx2()) {
        SCOPED_TRACE("40 bytes, blocks");
        Fixture f(40, 40);
        f.change(1);  // lane 0 of the block
        f.change(33); // word at 32, its low lane
        write_back_one_region(f.region, {false, true});
        f.expect_shadow(0, 4);
        f.expect_untouched(4, 32);
        f.expect_shadow(32, 36);
        f.expect_untouched(36, 48);
    }
    {
        SCOPED_TRACE("39 bytes, words");
        Fixture f(39, 39);
        f.change(29); // word at 24, its high lane
        f.change(33); // tail byte
        write_back_one_region(f.region, {false, false});
        f.expect_untouched(0, 28);
        f.expect_shadow(28, 32);
        f.expect_untouched(32, 33);
        f.expect_shadow(33, 34);
        f.expect_untouched(34, 47);
    }
}

TEST(WriteBackOneRegion, BlocksStoreExactlyTheChangedLanes) {
    for (const bool simd : {false, true}) {
        SCOPED_TRACE(simd ? "blocks" : "words");
        if (simd && !has_avx2()) continue;
        Fixture f(96, 96);
        f.change(32 + 20); // lane 5 of block 1
        f.change(95);      // last lane of block 2
        write_back_one_region(f.region, {false, simd});
        f.expect_untouched(0, 52);
        f.expect_shadow(52, 56);
        f.expect_untouched(56, 92);
        f.expect_shadow(92, 96);
        f.expect_untouched(96, 104);
    }
}

TEST(WriteBackOneRegion, ComparesBitsSoOneNanToAnotherIsWritten) {
    for (const bool simd : {false, true}) {
        SCOPED_TRACE(simd ? "blocks" : "words");
        if (simd && !has_avx2()) continue;
        Fixture f(32, 32);
        const uint32_t quiet = 0x7fc00000, payload = 0x7fc00001;
        std::memcpy(f.snapshot->data() + 8, &quiet, 4);
        std::memcpy(f.shadow.data() + 8, &payload, 4);
        write_back_one_region(f.region, {false, simd});
        f.expect_untouched(0, 8);
        f.expect_shadow(8, 12);
        f.expect_untouched(12, 40);
    }
}

TEST(WriteBackOneRegion, AShadowEqualToItsSnapshotKeepsTheGuestsChange) {
    for (const bool simd : {false, true}) {
        if (simd && !has_avx2()) continue;
        Fixture f(64, 64);
        write_back_one_region(f.region, {false, simd});
        f.expect_untouched(0, 72);
    }
}

TEST(WriteBackPiece, CoversItsOwnSixteenKibAndNothingElse) {
    Fixture f(3 * kWriteBackPieceBytes, 3 * kWriteBackPieceBytes);
    for (uint64_t at : {uint64_t{4}, kWriteBackPieceBytes + 8, 2 * kWriteBackPieceBytes + 12})
        f.change(at);
    const WriteBackPieceJob job{&f.region, f.snapshot->data(), f.region.size};
    write_back_piece(job, 1);
    f.expect_untouched(0, kWriteBackPieceBytes + 8);
    f.expect_shadow(kWriteBackPieceBytes + 8, kWriteBackPieceBytes + 12);
    f.expect_untouched(kWriteBackPieceBytes + 12, 3 * kWriteBackPieceBytes);
    write_back_piece(job, 3); // past the end: nothing
    f.expect_untouched(0, 4);
}

// The process pool has three helpers in this run.
TEST(WriteBackRegion, ALargeRegionIsOneJobOfSevenPiecesAndTheTailStaysOnTheCaller) {
    if (!has_avx2()) GTEST_SKIP() << "no AVX2";
    Parallel80Pool& pool = parallel80_pool();
    ASSERT_EQ(pool.helper_count(), 3);
    Fixture f(100010, 100010);
    const uint64_t changed[] = {0, 16384 + 4, 6 * 16384 + 1000, 99996, 100005, 100009};
    for (uint64_t at : changed) f.change(at);
    const uint64_t jobs = pool.stats().jobs.load(), chunks = pool.stats().chunks.load();
    write_back_region_on(pool, f.region, {false, true});
    EXPECT_EQ(pool.stats().jobs.load() - jobs, 1u);
    EXPECT_EQ(pool.stats().chunks.load() - chunks, 7u);
    f.expect_shadow(0, 4);
    f.expect_untouched(4, 16388);
    f.expect_shadow(16388, 16392);
    f.expect_shadow(6 * 16384 + 1000, 6 * 16384 + 1004);
    f.expect_shadow(99996, 100000); // the last block's last lane
    f.expect_untouched(100000, 100004);
    f.expect_shadow(100004, 100008); // the word at 100000, its high lane
    f.expect_untouched(100008, 100009);
    f.expect_shadow(100009, 100010); // a tail byte
    f.expect_untouched(100010, 100018);
}

TEST(WriteBackRegions, WritesTheHostReadyOnesAndKeepsTheGpuWritersInOrder) {
    Fixture first(64, 64, false), ready(64, 64, true), second(64, 64, false);
    for (Fixture* f : {&first, &ready, &second}) f->change(0);
    WriteBackRegions list{first.region, ready.region, second.region};
    EXPECT_EQ(write_back_regions(list), 1u);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].source, first.region.source);
    EXPECT_EQ(list[1].source, second.region.source);
    ready.expect_shadow(0, 4);
    first.expect_untouched(0, 72);
    second.expect_untouched(0, 72);
    EXPECT_EQ(write_back_regions(list), 0u);
    EXPECT_EQ(list.size(), 2u);
}

TEST(AsyncWriteBacks, OwnerFollowsTheBackgroundJobAndAStartFinishesTheOneInFlight) {
    ASSERT_TRUE(async_write_backs_enabled());
    finish_async_write_backs();
    EXPECT_EQ(async_write_back_owner(), 0u);

    Fixture gpu(64, 64, false);
    WriteBackRegions only_gpu{gpu.region};
    EXPECT_EQ(start_async_write_backs(only_gpu, 4), 0u);
    EXPECT_EQ(async_write_back_owner(), 0u);
    EXPECT_EQ(only_gpu.size(), 1u);

    Fixture a(1 << 20, 1 << 20), b(64, 64);
    for (uint64_t at = 0; at < a.region.size; at += 4096) a.change(at);
    b.change(8);
    WriteBackRegions first{gpu.region, a.region};
    EXPECT_EQ(start_async_write_backs(first, 5), 1u);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].source, gpu.region.source);
    EXPECT_EQ(async_write_back_owner(), 5u);

    WriteBackRegions empty;
    EXPECT_EQ(start_async_write_backs(empty, 6), 0u);
    EXPECT_EQ(async_write_back_owner(), 5u); // nothing to start keeps the owner

    WriteBackRegions second{b.region};
    EXPECT_EQ(start_async_write_backs(second, 7), 1u);
    // The first job landed before the second was queued.
    for (uint64_t at = 0; at < a.region.size; at += 4096) {
        ASSERT_EQ(a.guest[at], a.shadow[at]) << at;
        ASSERT_EQ(a.guest[at + 4], kSentinel) << at;
    }
    EXPECT_EQ(async_write_back_owner(), 7u);
    finish_async_write_backs();
    EXPECT_TRUE(async_write_back_done());
    EXPECT_EQ(async_write_back_owner(), 0u);
    b.expect_untouched(0, 8);
    b.expect_shadow(8, 12);
    gpu.expect_untouched(0, 72);
}

// Guest threads keep writing lanes the computation left unchanged while a
// 4 MiB region is written back in the background; the waiter sees every
// byte land before it returns, and no guest write is undone.
TEST(AsyncWriteBacksStress, GuestWritesToUnchangedLanesSurviveEveryRound) {
    ASSERT_TRUE(async_write_backs_enabled());
    constexpr uint64_t kBytes = 4u << 20;
    constexpr int kRounds = 2000;
    Fixture f(kBytes, kBytes);
    // Even lanes computed, odd lanes left as they were.
    for (uint64_t lane = 0; lane < kBytes / 4; lane += 2) f.shadow[4 * lane] ^= 0x5A;
    std::atomic<int> round{0};
    std::atomic<bool> stop{false};
    // Each writer owns its own odd lanes and stamps them with the round.
    const auto writer = [&](uint32_t id) {
        uint32_t* lanes = reinterpret_cast<uint32_t*>(f.guest.data());
        uint64_t k = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const uint64_t lane = 1 + 2 * ((k++ * 2 + id) % (kBytes / 8));
            __atomic_store_n(&lanes[lane], 0x80000000u | uint32_t(round.load()), __ATOMIC_RELAXED);
        }
    };
    std::thread a(writer, 0), b(writer, 1);
    uint64_t late = 0;
    for (int r = 1; r <= kRounds; ++r) {
        round.store(r);
        // A fresh even lane each round proves the round's bytes landed.
        const uint64_t probe = 8 * static_cast<uint64_t>(r % (kBytes / 8));
        f.shadow[probe] = static_cast<uint8_t>(r);
        f.snapshot->at(probe) = static_cast<uint8_t>(r + 1);
        WriteBackRegions list{f.region};
        ASSERT_EQ(start_async_write_backs(list, static_cast<uint64_t>(r)), 1u);
        while (!async_write_back_done()) _mm_pause();
        if (f.guest[probe] != static_cast<uint8_t>(r)) ++late;
        finish_async_write_backs();
        f.snapshot->at(probe) = f.shadow[probe];
    }
    stop.store(true);
    a.join();
    b.join();
    EXPECT_EQ(late, 0u);
    const uint32_t* lanes = reinterpret_cast<const uint32_t*>(f.guest.data());
    uint64_t lost = 0, stamped = 0;
    for (uint64_t lane = 1; lane < kBytes / 4; lane += 2) {
        if (lanes[lane] & 0x80000000u)
            ++stamped;
        else if (lanes[lane] != 0xEEEEEEEEu)
            ++lost;
    }
    EXPECT_EQ(lost, 0u);
    EXPECT_GT(stamped, 0u);
    // The computed lanes all landed.
    for (uint64_t lane = 0; lane < kBytes / 4; lane += 2)
        ASSERT_EQ(std::memcmp(&f.guest[4 * lane], &f.shadow[4 * lane], 4), 0) << lane;
}

// One more run, with NX_WRITE_BACK_WHOLE=0: only its presence counts.
// Without a snapshot (CPU skins take none by default) a shadow goes back
// over the prefix its kernel wrote. Guest threads keep writing past it
// while each of 2,000 rounds collects a 4 MiB shadow and writes it back in
// the background: the waiter sees the round's bytes land, and every guest
// lane past the prefix ends as its writer last left it.
TEST(AsyncWriteBacksStress, GuestWritesPastTheComputedPrefixSurviveEveryRound) {
    ASSERT_TRUE(async_write_backs_enabled());
    ASSERT_LT(parallel107_mode(), 2) << "the default: no snapshot for CPU skins";
    constexpr uint64_t kBytes = 4u << 20, kTail = 64u << 10;
    constexpr uint32_t kWriters = 2;
    constexpr int kRounds = 2000;
    nx::test::HostRanges host;
    host.install();
    std::vector<uint8_t> guest(kBytes + kTail, kSentinel);
    uint32_t* tail = reinterpret_cast<uint32_t*>(guest.data() + kBytes);
    constexpr uint64_t kTailLanes = kTail / 4;
    // Each writer owns every kWriters-th tail lane and remembers what it
    // stored there last.
    std::vector<std::vector<uint32_t>> last(kWriters, std::vector<uint32_t>(kTailLanes, 0));
    std::atomic<bool> stop{false};
    const auto writer = [&](uint32_t id) {
        uint32_t stamp = 0;
        uint64_t k = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const uint64_t lane = id + kWriters * (k++ % (kTailLanes / kWriters));
            const uint32_t value = 0x80000000u | ++stamp;
            __atomic_store_n(&tail[lane], value, __ATOMIC_RELAXED);
            last[id][lane] = value;
        }
    };
    std::thread a(writer, 0), b(writer, 1);
    uint64_t late = 0, wrong_length = 0;
    for (int r = 1; r <= kRounds; ++r) {
        host.ring.write = host.ring.retired = host.ring.submit_start = host.ring.part_start =
            nx::test::HostRanges::kRingBytes / 2;
        ShadowRange value = make_destination_shadow(guest.data(), kBytes + kTail);
        ASSERT_NE(value.copy.host, nullptr);
        ASSERT_FALSE(value.snapshot);
        std::memset(value.copy.host, static_cast<uint8_t>(r), kBytes);
        install_destination_shadow(guest.data(), kBytes, std::move(value));
        WriteBackRegions list;
        collect_write_back_regions(list);
        ASSERT_EQ(list.size(), 1u);
        if (list[0].size != kBytes) ++wrong_length;
        ASSERT_EQ(start_async_write_backs(list, static_cast<uint64_t>(r)), 1u);
        while (!async_write_back_done()) _mm_pause();
        if (guest[kBytes - 1] != static_cast<uint8_t>(r) || guest[0] != static_cast<uint8_t>(r))
            ++late;
        finish_async_write_backs();
    }
    stop.store(true);
    a.join();
    b.join();
    host.uninstall();
    EXPECT_EQ(late, 0u);
    EXPECT_EQ(wrong_length, 0u);
    uint64_t lost = 0;
    for (uint64_t lane = 0; lane < kTailLanes; ++lane) {
        const uint32_t want = last[lane % kWriters][lane];
        if (tail[lane] != (want ? want : 0xEEEEEEEEu)) ++lost;
    }
    EXPECT_EQ(lost, 0u) << "guest writes past the computed prefix were undone";
}

TEST(WriteBackWholeSwitch, PresentWithZeroStillCopiesWhole) {
    EXPECT_TRUE(write_back_whole_enabled());
    Fixture f(64, 64);
    f.change(3);
    write_back_one_region(f.region);
    f.expect_shadow(0, 64);
}

// One more run, with VORELIN_PARALLEL107=2: the check speaks every 600th
// collection, whether or not a region was compared.
TEST(Cmd107Check, TheSixHundredthCollectionPrintsEvenWithNothingCompared) {
    ASSERT_EQ(parallel107_mode(), 2);
    const std::string line = "cmd107 verify: 0 host-ready regions checked, 0 had guest bytes "
                             "changed since their snapshot\n";
    WriteBackRegions regions;
    ::testing::internal::CaptureStderr();
    for (int k = 0; k < 599; ++k) collect_write_back_regions(regions);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("cmd107"), std::string::npos);
    ::testing::internal::CaptureStderr();
    collect_write_back_regions(regions);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
    EXPECT_TRUE(regions.empty());
    EXPECT_EQ(cmd107_counts().collections, 600u);
}

} // namespace
} // namespace nx::nvn::replay
