// The write watch in front of the source caches' compares, over a
// write-watched guest heap with Wine's real write watch: an unwritten source
// is not compared again (a write hidden from the watch shows it), every
// writer of guest memory refreshes what the caches hold, and where the watch
// cannot tell the caches compare as before.
#include "nx/core/address_space.h"
#include "nx/core/guest_layout.h"
#include "nx/core/guest_memory.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/resources/watched_geometry.h"
#include "nx/skin/async_skin_submit.h"
#include "nx/skin/known_uniforms.h"
#include "nx/skin/palette_192.h"
#include "nx/skin/palette_smoothing.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_source_versions.h"
#include "nx/skin/trajectory_smoothing.h"
#include "nx/skin/write_back.h"
#include "tests/nx/skin/range_host.h"
#include "tests/nx/skin/skin_tables.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nx::nvn::replay {
namespace {

using nx::layout::kHeapBase;

// Every offset the tests pass to heap() must end below this. The highest source starts at 0x600000
// and takes 40,960 bytes, so it ends at 0x60A000, well under 0x800000.
constexpr uint64_t kHeapCommitted = 8ull << 20;
// At 80 bytes a vertex the source is 40,960 bytes, which from a page-aligned offset covers whole
// pages 0 to 9. The tests count on this when they aim a write at a page by number, up to page 7.
constexpr uint32_t kVertices = 512; // 40 KB of tangent vertices: ten pages
constexpr uint64_t kSourceBytes = uint64_t{kVertices} * 80;

// A guest heap address is used directly as a host pointer here, so the tests write guest memory
// with plain stores, and those stores reach the operating system's watch.
uint8_t* heap(uint64_t offset) {
    return reinterpret_cast<uint8_t*>(kHeapBase + offset);
}

// A write the operating system's watch does not report.
void hidden_write(uint8_t* at, uint8_t value) {
    *at = value;
    // The watch works by whole pages, so the address is rounded down and the record of that entire
    // page is dropped. An earlier ordinary write to the same page is forgotten with it, so hide a
    // write only after the caches have already queried for those that must be seen.
    ResetWriteWatch(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(at) & ~uintptr_t{4095}),
                    4096);
}

// The x of vertex i is shift + i, so two sources built with different shifts differ in every
// vertex. The joints are 0 and 1 and the weights add up to 1, which fits the count of 4 that
// version_at passes.
std::vector<SkinInputVertex80> tangent_source(uint32_t n, float shift) {
    std::vector<SkinInputVertex80> v(n);
    for (uint32_t i = 0; i < n; ++i)
        v[i] = {{shift + i, 2, 3, 1}, {0, 1, 0, 0}, {1, 0, 0, 0}, {0.5f, 0.5f, 0, 0}, {0, 1, 0, 1}};
    return v;
}

// Each lookup passes the same shape, so from one call to the next only the source's address and
// bytes can change the answer.
std::shared_ptr<const SkinSourceVersion> version_at(const uint8_t* source) {
    return get_skin_source_version(reinterpret_cast<uintptr_t>(source), source, kSourceBytes,
                                   kVertices, 4, true, false, SkinPalette{nullptr, 4});
}

// Whether the cached version is the guest's bytes now: a fresh version of
// them, or none when they no longer pass (a skinned output is no source).
::testing::AssertionResult follows_guest(const std::shared_ptr<const SkinSourceVersion>& got,
                                         const std::shared_ptr<const SkinSourceVersion>& old,
                                         const uint8_t* source) {
    // Pointer equality is a sound test because the caller still holds the old version: while it is
    // alive, a new version cannot be allocated at its address. For the same reason a null result
    // passes only when the old one was not null.
    if (got == old) return ::testing::AssertionFailure() << "the old version came back";
    if (got && std::memcmp(got->bytes.data(), source, kSourceBytes) != 0)
        return ::testing::AssertionFailure() << "the version's bytes are not the guest's";
    return ::testing::AssertionSuccess();
}

class SourceWatchTest : public ::testing::Test {
protected:
    // The heap is reserved once for the whole suite. A failure is kept in heap_ok_ and asserted in
    // SetUp, so each test reports it instead of writing to memory that is not there.
    static void SetUpTestSuite() {
        unsigned long error = 0;
        heap_ok_ =
            nx::reserve_heap(true, &error) && nx::commit_guest_range(kHeapBase, kHeapCommitted);
        nx::guest_memory().heap_base = kHeapBase;
        // The size announced is the committed part, not the whole reservation, so addresses past
        // the first 8 MiB count as outside the heap.
        nx::guest_memory().heap_size = kHeapCommitted;
        nx::guest_memory().heap_generation = 1;
        nx::guest_memory().write_watch = true;
    }
    static void TearDownTestSuite() {
        // The watch and the heap size are withdrawn before the pages go, so that nothing
        // consulting guest_memory() afterwards takes the freed range for a live heap. MEM_RELEASE
        // requires the base of the reservation and a size of 0.
        nx::guest_memory().write_watch = false;
        nx::guest_memory().heap_size = 0;
        VirtualFree(heap(0), 0, MEM_RELEASE);
    }
    void SetUp() override {
        ASSERT_TRUE(heap_ok_);
        // The program's default, NX_WATCHED_GEOMETRY "2", lets the watch
        // answer; one run has it off.
        watch_on_ = watched_geometry_level() == 2;
        // Only levels 2 and 0 are accepted. Each test then asserts the mode it needs, so a run
        // must select the tests that match its setting: the last one needs the watch off, the
        // others need it on.
        if (!watch_on_) {
            ASSERT_EQ(watched_geometry_level(), 0);
        }
        // Versions and counters outlive a test, while the tests expect exact hit counts and reuse
        // addresses: 0x300000 lies inside the wide source that starts at 0x200000. Clearing here
        // and in TearDown keeps one test's versions out of the next.
        reset_skin_source_versions();
        host.install();
        reset_compute_ranges();
        begin_skin_dispatch();
    }
    void TearDown() override {
        reset_compute_ranges();
        set_async_cpu_skin_for_testing(false);
        host.uninstall();
        reset_skin_source_versions();
    }
    uint8_t* place_source(uint64_t offset, float shift) {
        const std::vector<SkinInputVertex80> v = tangent_source(kVertices, shift);
        std::memcpy(heap(offset), v.data(), kSourceBytes);
        return heap(offset);
    }

    static inline bool heap_ok_ = false;
    bool watch_on_ = false;
    nx::test::HostRanges host;
};

TEST_F(SourceWatchTest, AnUnwrittenSourceIsNotComparedAgain) {
    ASSERT_TRUE(watch_on_);
    uint8_t* source = place_source(0x10000, 1);
    const auto first = version_at(source);
    ASSERT_TRUE(first);
    EXPECT_EQ(version_at(source), first);
    // Only the watch can have answered: the compare would see the change.
    hidden_write(source + 2 * 4096 + 1, 0x41);
    EXPECT_EQ(version_at(source), first);
    // Three lookups were made: the first built the version and the next two were hits. The
    // compared total is 2 × 40,960 = 81,920 bytes, so a hit answered by the watch still adds the
    // source's full size.
    EXPECT_EQ(skin_source_counters().hits, 2u);
    EXPECT_EQ(skin_source_counters().compared, 2 * kSourceBytes) << "counted as before";

    // The trajectory's recognised source likewise.
    std::vector<uint8_t> cache;
    SourceWatch watch;
    const uint64_t digest = fnv1a64(source, kSourceBytes);
    ASSERT_TRUE(source_recognised(cache, watch, source, kSourceBytes, digest));
    ASSERT_TRUE(source_recognised(cache, watch, source, kSourceBytes, digest));
    hidden_write(source + 4096, 0x42);
    EXPECT_TRUE(source_recognised(cache, watch, source, kSourceBytes, digest));
    // The digest passed in is still that of the old bytes. Once the write forces a compare, the
    // bytes match neither the cached copy nor the digest, and the source is refused.
    source[4096] = 0x43; // seen by the watch: compared, and no longer the digest's
    EXPECT_FALSE(source_recognised(cache, watch, source, kSourceBytes, digest));
    // The query that saw the write also reset it: once the new bytes have
    // matched, the watch alone answers again.
    const uint64_t now = fnv1a64(source, kSourceBytes);
    ASSERT_TRUE(source_recognised(cache, watch, source, kSourceBytes, now));
    hidden_write(source + 4096 + 1, 0x44);
    EXPECT_TRUE(source_recognised(cache, watch, source, kSourceBytes, now));
}

// Wider than one resetting query (1 MiB and two pages): a write in its last
// page is seen, and reset with the rest.
TEST_F(SourceWatchTest, ASourcePastOneQueryIsWatchedToItsEnd) {
    ASSERT_TRUE(watch_on_);
    // 3 << 19 is 1,572,864 bytes, or 384 pages, more than the 1,056,768 bytes one resetting query
    // covers. A watch that asked once and stopped would miss the last page, where all the writes
    // below land.
    constexpr uint64_t kWide = 3ull << 19;
    uint8_t* source = heap(0x200000);
    for (uint64_t k = 0; k < kWide; ++k) source[k] = static_cast<uint8_t>(k * 31 + 7);
    std::vector<uint8_t> cache;
    SourceWatch watch;
    const uint64_t digest = fnv1a64(source, kWide);
    ASSERT_TRUE(source_recognised(cache, watch, source, kWide, digest));
    ASSERT_TRUE(source_recognised(cache, watch, source, kWide, digest));
    hidden_write(source + kWide - 1, 0x42);
    EXPECT_TRUE(source_recognised(cache, watch, source, kWide, digest)) << "the watch alone";
    source[kWide - 2] ^= 1;
    EXPECT_FALSE(source_recognised(cache, watch, source, kWide, digest)) << "seen and compared";
    const uint64_t now = fnv1a64(source, kWide);
    ASSERT_TRUE(source_recognised(cache, watch, source, kWide, now));
    hidden_write(source + kWide - 3, 0x44);
    EXPECT_TRUE(source_recognised(cache, watch, source, kWide, now)) << "the write was reset";
}

TEST_F(SourceWatchTest, EveryWriterOfGuestMemoryRefreshesTheCachedSource) {
    ASSERT_TRUE(watch_on_);
    const std::vector<SkinInputVertex80> other = tangent_source(kVertices, 100);
    const auto* other_bytes = reinterpret_cast<const uint8_t*>(other.data());
    const struct {
        const char* what;
        std::function<void(uint8_t*)> write;
    } writers[] = {
        {"a guest store", [](uint8_t* s) { s[5 * 4096 + 3] ^= 0x10; }},
        {"a write-back of a whole region",
         [&](uint8_t* s) {
             WriteBackRegion r;
             r.source = other_bytes;
             r.guest = reinterpret_cast<uintptr_t>(s);
             r.size = kSourceBytes;
             write_back_region(r);
         }},
        {"a write-back compared in blocks",
         [&](uint8_t* s) {
             WriteBackRegion r;
             r.source = other_bytes;
             r.guest = reinterpret_cast<uintptr_t>(s);
             r.size = kSourceBytes;
             // The snapshot holds the guest's bytes from before the write-back while the region's
             // source holds different ones, so the blocks do differ and there is something to
             // write.
             r.snapshot = std::make_shared<const nx::LineAlignedBytes>(s, s + kSourceBytes);
             r.host_ready = 1;
             WriteBackRegions regions{r};
             write_back_regions(regions);
         }},
        {"a host write noted as such",
         [](uint8_t* s) {
             // The store is hidden from the operating system first, so that the note is the one
             // thing that can tell the caches. The note covers a single byte, which must be enough
             // to refresh the whole source.
             hidden_write(s + 7 * 4096, 0x77);
             note_guest_range_written(reinterpret_cast<uintptr_t>(s) + 7 * 4096, 1);
         }},
        {"an asynchronous skin job's output written back",
         [](uint8_t* s) {
             set_async_cpu_skin_for_testing(true);
             // Its destination is the source, the vertices' words over it.
             const nx::test::SkinTable t = nx::test::make_skin_table(true, 640, 9, 5, false);
             // 640 vertices give 640 × 48 = 30,720 bytes of output, which fits in the 40,960 of
             // the source it overwrites. The job's own input lies in the table's vectors, outside
             // the guest heap.
             ASSERT_LE(t.prior.size(), kSourceBytes);
             ASSERT_TRUE(submit_async_skin_job(s, kSourceBytes, t.src.data(), t.src.size(),
                                               reinterpret_cast<uintptr_t>(t.src.data()),
                                               reinterpret_cast<const uint8_t*>(t.palette.data()),
                                               t.palette.size() * sizeof(PaletteMatrix), t.n, t.m(),
                                               true, nullptr));
             // The job's output reaches guest memory through these two calls, so both must run
             // before the writer returns and the test checks that the bytes changed. The table
             // stays alive until then.
             WriteBackRegions regions;
             collect_write_back_regions(regions);
             write_back_regions(regions);
             set_async_cpu_skin_for_testing(false);
         }},
    };
    uint64_t offset = 0x100000;
    for (const auto& w : writers) {
        SCOPED_TRACE(w.what);
        uint8_t* source = place_source(offset, 1);
        // The step of 128 KiB is larger than a source, so each writer gets pages and an address
        // that the writers before it did not touch.
        offset += 0x20000;
        const auto held = version_at(source);
        ASSERT_TRUE(held);
        ASSERT_EQ(version_at(source), held);
        std::vector<uint8_t> cache;
        SourceWatch watch;
        const uint64_t digest = fnv1a64(source, kSourceBytes);
        ASSERT_TRUE(source_recognised(cache, watch, source, kSourceBytes, digest));
        ASSERT_TRUE(source_recognised(cache, watch, source, kSourceBytes, digest));

        const std::vector<uint8_t> before(source, source + kSourceBytes);
        w.write(source);
        ASSERT_NE(std::memcmp(before.data(), source, kSourceBytes), 0) << "the writer wrote";
        // Two caches watch the same pages, and the version lookup asks first. The query that sees
        // a write also resets it, so the recognition on the next line holds only if the write is
        // remembered for the second cache as well.
        EXPECT_TRUE(follows_guest(version_at(source), held, source));
        EXPECT_FALSE(source_recognised(cache, watch, source, kSourceBytes, digest));
        // A source the digest knows again is taken in afresh.
        const uint64_t now = fnv1a64(source, kSourceBytes);
        EXPECT_TRUE(source_recognised(cache, watch, source, kSourceBytes, now));
        EXPECT_EQ(std::memcmp(cache.data(), source, kSourceBytes), 0);
    }
}

TEST_F(SourceWatchTest, WhereTheWatchCannotTellTheSourceIsCompared) {
    ASSERT_TRUE(watch_on_);
    // A failed query: nothing it would have said is trusted.
    uint8_t* source = place_source(0x300000, 1);
    const auto first = version_at(source);
    ASSERT_EQ(version_at(source), first);
    hidden_write(source + 4096, 0x51);
    // The injected answer is 112 MiB into the heap, far from the source at 3 MiB and past the
    // committed 8 MiB, so it cannot be a page of the range asked about. The hidden write shows
    // whether the compare ran after all.
    nx::nvn::testing::add_write_watch_answer(kHeapBase + 0x7000000);
    EXPECT_TRUE(follows_guest(version_at(source), first, source));

    // Outside the heap there is no watch.
    const std::vector<SkinInputVertex80> outside_vertices = tangent_source(kVertices, 1);
    std::vector<uint8_t> outside(kSourceBytes);
    std::memcpy(outside.data(), outside_vertices.data(), kSourceBytes);
    const auto host_copy = version_at(outside.data());
    ASSERT_EQ(version_at(outside.data()), host_copy);
    outside[4096] ^= 1;
    EXPECT_TRUE(follows_guest(version_at(outside.data()), host_copy, outside.data()));
}

TEST_F(SourceWatchTest, TheTrajectoryComparesItsModelsSourceOnlyAfterAWrite) {
    ASSERT_TRUE(watch_on_);
    constexpr uint32_t n = kTrajectoryModelShapes[1].vertices, stride = 80;
    constexpr uint64_t bytes = uint64_t{n} * stride;
    uint8_t* source = heap(0x400000);
    for (uint64_t k = 0; k < bytes; ++k) source[k] = static_cast<uint8_t>(k * 29 + (k >> 9));
    known_source_digests().trajectory_models[1] = fnv1a64(source, bytes);
    std::vector<float> palette(16 * kTrajectoryMatrices, 0.0f);
    for (uint32_t k = 0; k < kTrajectoryMatrices; ++k)
        palette[16 * k] = palette[16 * k + 5] = palette[16 * k + 10] = palette[16 * k + 15] = 1;
    const nx::fast::MotionKey key{{0x7100003000ull, 0x66, 0x7100004000ull, 0x7100004040ull, 17}};
    const float position[3] = {1, 2, 3};
    CapturedTrajectoryTable table;
    uint64_t frame = 0;
    const auto call = [&] {
        ++frame;
        // Four frames make a tick: frame 3 gives tick 0 and fraction 0.75, frame 4 gives tick 1
        // and fraction 0. Key, position and palette are the same on every call, so a lost entry
        // points to the source.
        const auto word = nx::pace::make_pacing_word(
            uint32_t(frame / 4), std::bit_cast<uint32_t>(0.25f * (frame % 4)), true);
        smooth_trajectory_palette(table, key, position, palette.data(), kTrajectoryPaletteBytes,
                                  source, bytes, n, stride, frame, word);
    };
    call();
    call();
    ASSERT_EQ(table.entries.size(), 1u);
    hidden_write(source + 4096 + 9, 0x99);
    call();
    EXPECT_EQ(table.entries.size(), 1u) << "recognised through the watch alone";
    source[4096 + 10] ^= 0x99;
    call();
    EXPECT_TRUE(table.entries.empty()) << "a seen write is compared: no longer the model";
}

TEST_F(SourceWatchTest, TheSmoothedSkinsCompareTheirSourcesOnlyAfterAWrite) {
    ASSERT_TRUE(watch_on_);
    // Each row installs the digest of the test's own bytes as the known one, then asks that skin's
    // recogniser. The offsets are 512 KiB apart, so the two sources share no page.
    const struct {
        const char* what;
        uint64_t offset, bytes;
        std::function<void(const uint8_t*)> know;
        std::function<bool(const uint8_t*)> recognise;
    } caches[] = {
        {"the 192-byte skin's", 0x500000, kPalette192SourceBytes,
         [](const uint8_t* s) {
             known_source_digests().skin_192 = fnv1a64(s, kPalette192SourceBytes);
         },
         [](const uint8_t* s) { return recognise_palette_192_source(s, kPalette192SourceBytes); }},
        {"skin B's", 0x580000, 400 * 80,
         [](const uint8_t* s) {
             const SkinSourceDigest row{400, fnv1a64(s, 400 * 80)};
             set_skin_b_source_digests_for_testing({&row, 1});
         },
         [](const uint8_t* s) { return recognise_skin_source_1792(s, 400 * 80, 400, 80); }},
    };
    for (const auto& c : caches) {
        SCOPED_TRACE(c.what);
        uint8_t* source = heap(c.offset);
        for (uint64_t k = 0; k < c.bytes; ++k) source[k] = static_cast<uint8_t>(k * 131 + (k >> 7));
        c.know(source);
        ASSERT_TRUE(c.recognise(source));
        ASSERT_TRUE(c.recognise(source));
        hidden_write(source + 4096 + 3, 0xEE);
        EXPECT_TRUE(c.recognise(source)) << "recognised through the watch alone";
        source[4096 + 4] ^= 0x5A;
        EXPECT_FALSE(c.recognise(source)) << "a seen write is compared";
    }
    // The digest list is shared by the process, so the test's row is taken out again.
    set_skin_b_source_digests_for_testing({});
}

// Run with NX_WATCHED_GEOMETRY off: the watch never answers, so a write it
// would not have reported is still found by the compare.
TEST_F(SourceWatchTest, SwitchedOffTheWatchLeavesEveryCompare) {
    ASSERT_FALSE(watch_on_);
    uint8_t* source = place_source(0x600000, 1);
    const auto first = version_at(source);
    ASSERT_EQ(version_at(source), first);
    hidden_write(source + 4096, 0x61);
    EXPECT_TRUE(follows_guest(version_at(source), first, source));

    std::vector<uint8_t> cache;
    SourceWatch watch;
    const uint64_t digest = fnv1a64(source, kSourceBytes);
    ASSERT_TRUE(source_recognised(cache, watch, source, kSourceBytes, digest));
    ASSERT_TRUE(source_recognised(cache, watch, source, kSourceBytes, digest));
    // The digest was taken after the first hidden write and so includes 0x61. Only this second
    // change to the same byte can make the recognition fail.
    hidden_write(source + 4096, 0x62);
    EXPECT_FALSE(source_recognised(cache, watch, source, kSourceBytes, digest));
}

} // namespace
} // namespace nx::nvn::replay
