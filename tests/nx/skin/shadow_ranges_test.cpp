// The compute-written range map over a host-memory upload ring: lookups, the
// page filter, bindings served, composed and merged, the notes of graphics
// storage and replay writes, and the submit's write-back list.
#include "nx/skin/destination_shadows.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/skin/write_back.h"
#include "tests/nx/skin/range_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace nx::nvn::replay {
namespace {

using nx::test::HostRanges;
using nx::test::RecordedCall;

// A stand-in for guest memory.
alignas(4096) uint8_t g_guest[1 << 20];

VkCommandBuffer command_buffer() {
    return reinterpret_cast<VkCommandBuffer>(uintptr_t{0x77});
}

class ShadowRanges : public ::testing::Test {
protected:
    void SetUp() override {
        host.install();
        reset_compute_ranges();
        range_statistics() = {};
        range_flags().graphics_storage_written = false;
        range_flags().written_copy_bound = false;
        for (size_t i = 0; i < sizeof g_guest; ++i) g_guest[i] = static_cast<uint8_t>(i * 7);
    }
    void TearDown() override {
        reset_compute_ranges();
        host.uninstall();
    }

    // An entry as a producer makes it: its copy in the ring at an offset of
    // the test's choosing, holding `fill`, and its pages marked.
    ShadowRange& put(uint8_t* at, uint64_t size, uint64_t copy_offset, uint8_t fill,
                     bool snapshot = false) {
        ShadowRange r;
        r.size = size;
        r.capacity = size + 16;
        r.copy = {HostRanges::ring_buffer(), copy_offset, host.memory.data() + copy_offset};
        std::memset(r.copy.host, fill, size);
        std::memset(r.copy.host + size, 0, 16);
        if (snapshot) r.snapshot = take_range_snapshot(at, size);
        EXPECT_TRUE(shadow_ranges().insert(reinterpret_cast<uintptr_t>(at), std::move(r)));
        mark_written_pages(at, size);
        return shadow_ranges().find(reinterpret_cast<uintptr_t>(at))->second;
    }

    HostRanges host;
};

TEST_F(ShadowRanges, OverlapIsDecidedByTheEntryBeforeTheQuery) {
    uint8_t* a = g_guest + 0x1000;
    EXPECT_FALSE(range_has_compute_writes(a, 100)); // empty map
    put(a, 100, 0x10000, 1);
    struct Case {
        const char* what;
        int64_t from;
        uint64_t n;
        bool overlaps;
    };
    for (const Case c : {Case{"last byte", 99, 1, true}, Case{"just past", 100, 16, false},
                         Case{"just before", -16, 16, false}, Case{"over the start", -8, 9, true},
                         Case{"whole", 0, 100, true}, Case{"empty", 10, 0, false}})
        EXPECT_EQ(range_has_compute_writes(a + c.from, c.n), c.overlaps) << c.what;
    EXPECT_FALSE(range_has_compute_writes(nullptr, 16));
}

TEST_F(ShadowRanges, ACoveringEntryServesBindingsItsOffsetAllows) {
    host.storage_alignment = 256; // the device's, through the wrapped properties
    uint8_t* a = g_guest + 0x2000;
    ShadowRange& e = put(a, 100, 256, 0x5A);
    EXPECT_EQ(binding_offset_alignment(), 256u);

    const RangeBinding served = bind_buffer_range(command_buffer(), a + 16, 32, 32, 16);
    EXPECT_EQ(served.buffer, HostRanges::ring_buffer());
    EXPECT_EQ(served.offset, 272u);
    EXPECT_EQ(served.host, host.memory.data() + 272);
    EXPECT_TRUE(e.gpu_reader);
    EXPECT_TRUE(range_flags().written_copy_bound);
    EXPECT_EQ(range_statistics().written_copy_bindings, 1u);
    EXPECT_TRUE(host.calls.empty());

    // At 64 the offset 272 is no multiple: the bytes are composed into a
    // fresh upload instead, the entry's copied over on the GPU.
    const RangeBinding composed = bind_buffer_range(command_buffer(), a + 16, 32, 32, 64);
    EXPECT_EQ(composed.offset % 64, 0u);
    EXPECT_NE(composed.offset, 272u);
    ASSERT_EQ(host.sequence(), (std::vector<std::string>{"copy", "barrier"}));
    EXPECT_EQ(host.calls[0].region.srcOffset, 272u);
    EXPECT_EQ(host.calls[0].region.dstOffset, composed.offset);
    EXPECT_EQ(host.calls[0].region.size, 32u);
    EXPECT_EQ(range_statistics().composed_reads, 1u);
    // Guest bytes under the copy until the GPU runs.
    EXPECT_EQ(std::memcmp(composed.host, a + 16, 32), 0);
}

// With the draw path's range upload set, as in every replay, the binding
// still asks the map first; only an empty map hands the range to the upload.
TEST_F(ShadowRanges, TheRangeUploadServesOnlyWhatNoEntryCovers) {
    static int uploads = 0;
    uploads = 0;
    set_range_upload([](uint64_t, uint64_t, uint64_t, uint64_t) {
        ++uploads;
        return UploadAllocation{reinterpret_cast<VkBuffer>(uintptr_t{0x9000}), 512, nullptr};
    });
    uint8_t* a = g_guest + 0x2000;
    const RangeBinding uploaded = bind_buffer_range(command_buffer(), a + 16, 32, 32, 16);
    EXPECT_EQ(uploads, 1) << "an empty map";
    EXPECT_EQ(uploaded.offset, 512u);
    EXPECT_EQ(uploaded.range, 32u);

    put(a, 100, 256, 0x5A);
    const RangeBinding served = bind_buffer_range(command_buffer(), a + 16, 32, 32, 16);
    set_range_upload(nullptr);
    EXPECT_EQ(uploads, 1) << "the covering entry's copy, not an upload";
    EXPECT_EQ(served.buffer, HostRanges::ring_buffer());
    EXPECT_EQ(served.offset, 272u);
    EXPECT_EQ(served.range, 32u);
}

TEST_F(ShadowRanges, ABindingOverTwoEntriesIsComposedWithOneCopyEachAndOneBarrier) {
    uint8_t* a = g_guest + 0x3000;
    ShadowRange& left = put(a, 64, 0x1000, 1);
    ShadowRange& right = put(a + 64, 64, 0x2000, 2);
    host.pass_open = true;
    UploadAllocation out;
    ASSERT_TRUE(bind_range_for_gpu(command_buffer(), a + 32, 64, 80, 16, out, false));
    ASSERT_EQ(host.sequence(), (std::vector<std::string>{"close", "copy", "copy", "barrier"}));
    EXPECT_EQ(host.calls[0].reason, 2u);
    const RecordedCall& c1 = host.calls[1];
    EXPECT_EQ(c1.source, HostRanges::ring_buffer());
    EXPECT_EQ(c1.target, out.buffer);
    EXPECT_EQ(c1.region.srcOffset, 0x1000u + 32);
    EXPECT_EQ(c1.region.dstOffset, out.offset);
    EXPECT_EQ(c1.region.size, 32u);
    const RecordedCall& c2 = host.calls[2];
    EXPECT_EQ(c2.region.srcOffset, 0x2000u);
    EXPECT_EQ(c2.region.dstOffset, out.offset + 32);
    EXPECT_EQ(c2.region.size, 32u);
    const RecordedCall& b = host.calls[3];
    EXPECT_EQ(b.source_stage, VkPipelineStageFlags{VK_PIPELINE_STAGE_TRANSFER_BIT});
    EXPECT_EQ(b.target_stage, VkPipelineStageFlags{VK_PIPELINE_STAGE_ALL_COMMANDS_BIT});
    EXPECT_EQ(b.dependency, 0u);
    EXPECT_EQ(b.memory_barriers, 1u);
    EXPECT_EQ(b.buffer_barriers + b.image_barriers, 0u);
    EXPECT_EQ(b.source_access, VkAccessFlags{VK_ACCESS_TRANSFER_WRITE_BIT});
    EXPECT_EQ(b.target_access,
              VkAccessFlags{VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT});
    EXPECT_TRUE(left.gpu_reader);
    EXPECT_TRUE(right.gpu_reader);
    EXPECT_FALSE(left.gpu_writer);
    // The 16 bytes past n are zero, ready for the padded binding.
    for (int k = 64; k < 80; ++k) EXPECT_EQ(out.host[k], 0) << k;
}

TEST_F(ShadowRanges, AWritableBindingOverTwoEntriesMergesThemIntoOneHome) {
    uint8_t* a = g_guest + 0x4000;
    put(a, 64, 0x1000, 1, true);
    put(a + 128, 64, 0x2000, 2, true);
    // The guest changed since the entries were made: their snapshots, not
    // today's bytes, are what the guest held before them.
    const std::vector<uint8_t> before(a, a + 232);
    std::memset(a, 0xEE, 232);
    host.pass_open = true;
    const uint64_t accesses = graphics_access_count();
    UploadAllocation out;
    ASSERT_TRUE(resolve_range(command_buffer(), a + 32, 200, 200, out));
    EXPECT_EQ(graphics_access_count(), accesses + 1);
    ASSERT_EQ(host.sequence(), (std::vector<std::string>{"close", "copy", "copy", "barrier"}));
    EXPECT_EQ(host.calls[1].region.size, 64u);
    EXPECT_EQ(host.calls[2].region.dstOffset - host.calls[1].region.dstOffset, 128u);

    ASSERT_EQ(shadow_ranges().size(), 1u);
    const auto& [start, merged] = *shadow_ranges().begin();
    EXPECT_EQ(start, reinterpret_cast<uintptr_t>(a));
    EXPECT_EQ(merged.size, 232u);
    EXPECT_GE(merged.capacity, 232u + 65552);
    EXPECT_TRUE(merged.gpu_reader && merged.gpu_writer);
    EXPECT_EQ(out.offset % 256, 0u);
    EXPECT_EQ(out.offset, merged.copy.offset + 32);
    EXPECT_EQ(range_statistics().merged, 1u);
    ASSERT_TRUE(merged.snapshot);
    ASSERT_EQ(merged.snapshot->size(), 232u);
    for (size_t k = 0; k < 232; ++k) {
        const bool old = k < 64 || (k >= 128 && k < 192);
        EXPECT_EQ((*merged.snapshot)[k], old ? before[k] : 0xEE) << k;
    }
    for (size_t k = 232; k < merged.capacity; k += 997) EXPECT_EQ(merged.copy.host[k], 0) << k;

    // Now one entry covers it: served from the home, with the barrier that
    // orders earlier reads of written copies, the pass closed first.
    bind_buffer_range(command_buffer(), a + 32, 16, 16, 16);
    host.calls.clear();
    host.pass_open = true;
    UploadAllocation again;
    ASSERT_TRUE(resolve_range(command_buffer(), a + 32, 200, 200, again));
    EXPECT_EQ(again.offset, out.offset);
    ASSERT_EQ(host.sequence(), (std::vector<std::string>{"close", "barrier"}));
    EXPECT_EQ(host.calls[1].target_stage,
              VkPipelineStageFlags{VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT});
    EXPECT_EQ(host.calls[1].memory_barriers, 0u);
    EXPECT_FALSE(range_flags().written_copy_bound);
}

TEST_F(ShadowRanges, IndirectArgumentsInAnEntryDispatchFromItsCopy) {
    uint8_t* a = g_guest + 0x5000;
    put(a, 64, 0x3000, 3);
    EXPECT_TRUE(dispatch_indirect_from_written_args_in_ranges(command_buffer(), a + 16));
    ASSERT_EQ(host.sequence(), std::vector<std::string>{"indirect"});
    EXPECT_EQ(host.calls[0].target, HostRanges::ring_buffer());
    EXPECT_EQ(host.calls[0].offset, 0x3000u + 16);
    EXPECT_EQ(range_statistics().indirect, 1u);
    EXPECT_FALSE(dispatch_indirect_from_written_args_in_ranges(command_buffer(), a + 64));
}

TEST_F(ShadowRanges, GraphicsStorageWritesMarkTheSubmissionAndItsEntries) {
    note_graphics_storage_write(g_guest, 64); // empty map
    EXPECT_TRUE(range_flags().graphics_storage_written);
    const uint64_t accesses = graphics_access_count();
    ShadowRange& e = put(g_guest + 0x6000, 64, 0x1000, 1);
    e.finite_count = 5;
    e.mirror.buffer = HostRanges::ring_buffer();
    note_graphics_storage_write(g_guest + 0x6000 + 60, 16);
    EXPECT_EQ(graphics_access_count(), accesses + 1);
    EXPECT_TRUE(e.gpu_reader && e.gpu_writer);
    EXPECT_EQ(e.finite_count, 0u);
    EXPECT_EQ(e.mirror.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(range_statistics().mirror_invalidations, 1u);
    EXPECT_STREQ(shadow_state_name(e), "GPU possible writer");
}

TEST_F(ShadowRanges, ReplayWritesIntoAnEntryAreSaidSixteenTimes) {
    put(g_guest + 0x7000, 64, 0x1000, 1);
    ::testing::internal::CaptureStderr();
    note_buffer_update(g_guest + 0x8000, 16); // no entry there
    for (int k = 0; k < 20; ++k) note_buffer_update(g_guest + 0x7000 + 8, 16);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string line =
        "nvn: guest write into a compute-written range (16 bytes): kept at write-back\n";
    size_t lines = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 16u);
    EXPECT_EQ(range_statistics().guest_writes_into_ranges, 20u);
}

TEST_F(ShadowRanges, CollectedRegionsAreHostReadyUnlessAGpuWriterAndShareTheSnapshot) {
    const SnapshotRef snapshot = put(g_guest + 0xA000, 64, 0x1000, 1, true).snapshot;
    ASSERT_TRUE(snapshot);
    put(g_guest + 0xB000, 64, 0x2000, 2).gpu_writer = true;
    WriteBackRegions regions;
    collect_write_back_regions(regions);
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].host_ready, 1);
    EXPECT_EQ(regions[0].snapshot, snapshot);
    EXPECT_EQ(regions[1].host_ready, 0);
    EXPECT_FALSE(regions[1].snapshot);
    // The GPU writer waits for the fence: the list write-back leaves it.
    EXPECT_EQ(write_back_regions(regions), 1u);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].guest, reinterpret_cast<uint64_t>(g_guest + 0xB000));
}

// The guest's bytes are newer than the copy's wherever a replayed guest
// write landed: no write-back form stores there, until a CPU write covers
// the span again.
TEST_F(ShadowRanges, AGuestWriteIntoARangeIsKeptAtWriteBack) {
    struct Case {
        const char* what;
        bool snapshot;
        uint64_t rewritten; // a later CPU write of this prefix
    } cases[] = {
        {"copied whole", false, 0},
        {"compared", true, 0},
        {"covered by a later CPU write", false, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_compute_ranges();
        uint8_t* at = g_guest + 0xC000;
        std::memset(at, 0x10, 64);
        ShadowRange& e = put(at, 64, 0x3000, 0x42, c.snapshot);
        ::testing::internal::CaptureStderr();
        std::memset(at + 16, 0x99, 8); // what the replayed write stored
        note_buffer_update(at + 16, 8);
        ::testing::internal::GetCapturedStderr();
        if (c.rewritten) mark_shadow_cpu_written(e, c.rewritten);
        WriteBackRegions regions;
        collect_write_back_regions(regions);
        write_back_regions(regions);
        for (int k = 0; k < 64; ++k) {
            const bool kept = k >= 16 && k < 24 && !c.rewritten;
            ASSERT_EQ(at[k], kept ? 0x99 : 0x42) << k;
        }
    }
}

TEST_F(ShadowRanges, TheSubmitWritesEveryEntryBackWholeAndEmptiesTheMap) {
    put(g_guest + 0x9000, 48, 0x1000, 0x42);
    WriteBackRegions regions;
    collect_write_back_regions(regions);
    EXPECT_TRUE(shadow_ranges().empty());
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].guest, reinterpret_cast<uint64_t>(g_guest + 0x9000));
    EXPECT_EQ(regions[0].size, 48u);
    write_back_regions(regions);
    for (int k = 0; k < 48; ++k) EXPECT_EQ(g_guest[0x9000 + k], 0x42) << k;
    EXPECT_NE(g_guest[0x9000 + 48], 0x42);

    put(g_guest + 0x9000, 48, 0x1000, 0x43);
    range_flags().written_copy_bound = true;
    range_flags().graphics_storage_written = true;
    reset_for_submit();
    EXPECT_TRUE(shadow_ranges().empty());
    EXPECT_FALSE(range_flags().written_copy_bound);
    EXPECT_FALSE(range_flags().graphics_storage_written);
}

// Run with NX_WRITTEN_PAGE_PREFILTER=2, the census counting every search.
TEST_F(ShadowRanges, CensusAnEmptyMapAnswersWithoutASearch) {
    ASSERT_EQ(shadow_ranges().filter_mode(), 2);
    const uint64_t queries = shadow_ranges().census().queries;
    EXPECT_FALSE(range_has_compute_writes(g_guest, 64));
    EXPECT_EQ(shadow_ranges().census().queries, queries);
    put(g_guest + 0x1000, 64, 0x1000, 1);
    EXPECT_FALSE(range_has_compute_writes(g_guest, 64));
    EXPECT_TRUE(range_has_compute_writes(g_guest + 0x1000, 64));
    EXPECT_EQ(shadow_ranges().census().queries, queries + 2);
    EXPECT_EQ(shadow_ranges().census().mismatches, 0u);
}

// The map class on its own, in each filter mode.
TEST(ShadowRangeMapTest, TheFirstInsertAtAStartWins) {
    ShadowRangeMap map(0);
    ShadowRange first, second;
    first.size = 16;
    second.size = 32;
    EXPECT_TRUE(map.insert(0x10000, first));
    EXPECT_FALSE(map.insert(0x10000, second));
    EXPECT_EQ(map.find(0x10000)->second.size, 16u);
}

TEST(ShadowRangeMapTest, ThePageFilterSkipsOrCountsUnmarkedEntries) {
    ShadowRange r;
    r.size = 64;
    const uintptr_t a = 0x40000000;
    ShadowRangeMap skipping(1), census(2), plain(0);
    for (ShadowRangeMap* m : {&skipping, &census, &plain}) m->insert(a, r); // pages not marked
    EXPECT_TRUE(skipping.find_overlapping(a, 16).empty());
    EXPECT_EQ(census.find_overlapping(a, 16).count(), 1u);
    EXPECT_EQ(plain.find_overlapping(a, 16).count(), 1u);
    EXPECT_EQ(census.census().queries, 1u);
    EXPECT_EQ(census.census().possible_skips, 1u);
    EXPECT_EQ(census.census().mismatches, 1u);
    EXPECT_EQ(census.census().empty_tree_results, 0u);

    skipping.mark_written_pages(a, 64);
    EXPECT_EQ(skipping.find_overlapping(a, 16).count(), 1u);
    // More than 8 pages are searched without the filter.
    ShadowRangeMap wide(1);
    wide.insert(a, r);
    EXPECT_EQ(wide.find_overlapping(a - 8 * 16384, 9 * 16384).count(), 1u);
}

TEST(ShadowRangeMapTest, OverAThousandPagesTheFilterSaturates) {
    ShadowRangeMap map(1);
    map.mark_written_pages(0x100000000, 1024 * 16384); // pages 0 to 1,023 of the span
    EXPECT_FALSE(map.saturated());
    map.mark_written_pages(0x200000000, 1025 * 16384);
    EXPECT_TRUE(map.saturated());
    ShadowRange r;
    r.size = 16;
    // Unmarked, and its page's bit is none of those the first span set, but a
    // saturated filter skips nothing.
    constexpr uintptr_t kUnmarked = 0x304000000;
    map.insert(kUnmarked, r);
    EXPECT_EQ(map.find_overlapping(kUnmarked, 16).count(), 1u);
    map.clear();
    EXPECT_FALSE(map.saturated());
    // Cleared, the filter skips unmarked entries again.
    map.insert(kUnmarked, r);
    EXPECT_EQ(map.find_overlapping(kUnmarked, 16).count(), 0u);

    // A range that wraps saturates too; the census then counts no skip.
    ShadowRangeMap census(2);
    census.mark_written_pages(~uintptr_t{0} - 15, 32);
    EXPECT_TRUE(census.saturated());
    census.insert(0x300000000, r);
    EXPECT_EQ(census.find_overlapping(0x300000000, 16).count(), 1u);
    EXPECT_EQ(census.census().possible_skips, 0u);
    EXPECT_EQ(census.census().mismatches, 0u);
}

// The search's start array and its slice table against the plain rule, over
// inserts, erases of one entry and of runs, and clears: the run is every
// entry that starts before the query's end and reaches past its start. The
// entries lie evenly, crowded into one slice by a far one, and unevenly.
TEST(ShadowRangeMapTest, LookupsAgreeWithAPlainScanThroughInsertsAndErases) {
    constexpr uintptr_t kBase = 0x100000000, kSlot = 0x100;
    const struct Layout {
        const char* name;
        uintptr_t (*slot)(uint64_t k);
    } layouts[] = {
        {"even", [](uint64_t k) { return kBase + k * kSlot; }},
        {"crowded",
         [](uint64_t k) { return k == 63 ? kBase + (uintptr_t{1} << 40) : kBase + k * kSlot; }},
        {"uneven", [](uint64_t k) { return kBase + k * k * k * kSlot; }},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        ShadowRangeMap map(0);
        std::map<uintptr_t, uint64_t> model;
        std::mt19937_64 random(7);
        const auto expected = [&](uintptr_t p, uint64_t n) {
            const uintptr_t end = p + n < p ? UINTPTR_MAX : p + n;
            std::vector<uintptr_t> starts;
            if (n == 0) return starts;
            for (const auto& [start, size] : model)
                if (start < end && start + size > p) starts.push_back(start);
            return starts;
        };
        const auto found = [&](const ShadowRangeMap::Run& run) {
            std::vector<uintptr_t> starts;
            for (auto it = run.first; it != run.last; ++it) starts.push_back(it->first);
            return starts;
        };
        for (int step = 0; step < 4000; ++step) {
            const uint64_t action = random() % 100;
            const uintptr_t slot = layout.slot(random() % 64);
            if (action < 50) {
                // Entries stay inside their slot, so none overlap.
                ShadowRange r;
                r.size = 1 + random() % kSlot;
                const bool fresh = !model.count(slot);
                EXPECT_EQ(map.insert(slot, r), fresh);
                if (fresh) model[slot] = r.size;
            } else if (action < 70 && !map.empty()) {
                const auto at = map.find(slot);
                if (at != map.end()) {
                    map.erase(at);
                    model.erase(slot);
                }
            } else if (action < 80) {
                const uint64_t n = (random() % 8) * kSlot;
                const ShadowRangeMap::Run run = map.find_overlapping(slot, n);
                for (const uintptr_t start : found(run)) model.erase(start);
                const auto next = map.erase(run.first, run.last);
                EXPECT_TRUE(next == run.last);
            } else if (action == 80) {
                map.clear();
                model.clear();
            }
            const uintptr_t p = layout.slot(random() % 64) - kSlot + random() % (3 * kSlot);
            const uint64_t n =
                random() % 4 == 0 ? ~uint64_t{0} - random() % 4 : random() % (3 * kSlot);
            ASSERT_EQ(found(map.find_overlapping(p, n)), expected(p, n)) << "step " << step;
            ASSERT_EQ(map.size(), model.size());
        }
    }
}

} // namespace
} // namespace nx::nvn::replay
