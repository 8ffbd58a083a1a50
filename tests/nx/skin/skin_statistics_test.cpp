// The CPU skinning statistics as the periodic frame lines print them: one
// render-log batch, captured from the writer and compared byte for byte. The
// switches are read once per process, so each suite is its own run (see
// CMakeLists.txt): the start-up defaults, the census, the traced
// rejections, and repeat joints with the asynchronous skins.
#include "nx/app/default_switches.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/skin/async_skin_job.h"
#include "nx/skin/cpu_dispatch.h"
#include "nx/skin/cpu_morph.h"
#include "nx/skin/draw_ranges.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_source_versions.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

using namespace nx::nvn::replay;

// What a start sets before any switch is read, unless the run set it.
const bool defaults_applied = [] {
    // A value already in the environment wins, so the settings a run passes in survive and the
    // table fills just the gaps. This happens during static initialisation, before main.
    for (const nx::DefaultSwitch& s : nx::kDefaultSwitches)
        if (!std::getenv(s.name)) _putenv_s(s.name, s.value);
    return true;
}();

// Shared between the test thread and whatever thread calls the sink, so text and writes are
// touched under the mutex. The write count is kept apart from the text so that a wait can end on
// the arrival itself.
struct Captured {
    std::mutex mutex;
    std::string text;
    int writes = 0;
    static Captured& get() {
        static Captured c;
        return c;
    }
    static void sink(const char* text, size_t size) {
        Captured& c = get();
        std::lock_guard lock(c.mutex);
        c.text.append(text, size);
        ++c.writes;
    }
};

// One print inside a batch of its own, as the present path opens it.
std::string print_batch() {
    // Clearing under the lock before the batch opens means that any write counted below came after
    // this point.
    Captured& c = Captured::get();
    {
        std::lock_guard lock(c.mutex);
        c.text.clear();
        c.writes = 0;
    }
    {
        // The scope closes the batch before the polling starts; inside it the wait would be for
        // text still being gathered.
        nx::nvn::ScopedRenderLogBatch batch;
        print_cpu_skin_statistics();
    }
    // Polls up to 2000 times with 2 ms sleeps, so it gives up after about four seconds. The lock
    // is dropped before each sleep, or the sink could not get in. The first sink call ends the
    // wait, so the comparisons depend on a batch arriving whole in one call.
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard lock(c.mutex);
            if (c.writes > 0) return c.text;
        }
        Sleep(2);
    }
    ADD_FAILURE() << "the batch never reached the writer";
    return {};
}

// Expected in each test here, even with nothing counted: this line and the mirror line print with
// zeros, while the "nvn:" lines appear once they have something to report.
const std::string kZeroInPlace =
    "Zero in-place morph: mode 1 considered 0 skipped 0 verified 0 mismatches 0 source-hits 0 "
    "source-misses 0 source-bad 0 compared 0 copied 0 retained 0 evicted 0 budget-fallback 0 "
    "proof-hits 0 proof-scans 0 identity-rejects 0 owned-rechecks 0 source-scans 0 "
    "source-vertices 0\n";
const std::string kMirrorZero =
    "CPU skin device mirror: mode 1 batches 0 regions 0 bytes 0 bindings 0 host-controls 0 "
    "invalidations 0 allocation-failures 0 blocked-CPU-reads 0 blocked-CPU-writers 0\n";

// The suites below are aliases of this one fixture. Each alias gives its tests a suite name to
// select a run by, and the set-up stays shared.
class StatisticsRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The sink is installed before the writer starts, so that no batch can be written past the
        // capture.
        ASSERT_TRUE(defaults_applied);
        nx::nvn::set_render_log_sink(Captured::sink);
        nx::nvn::start_render_log_writer();
    }
    void SetUp() override { ASSERT_TRUE(nx::nvn::render_log_writer_running()); }
};

using SkinStatistics = StatisticsRun;

// With default switches the prefilter census and the rejection trace stay quiet, so activity in
// both must leave the output at the two fixed lines.
TEST_F(SkinStatistics, DefaultsWithNothingEligiblePrintTheMirrorAndZeroInPlaceLines) {
    // Queries outside the census count nothing.
    static uint8_t bytes[64];
    mark_written_pages(bytes, sizeof bytes);
    EXPECT_TRUE(find_overlapping_ranges(bytes, sizeof bytes).empty());
    // Not traced: the rejections are neither printed nor restarted.
    skin_dispatch_counters().rejections[static_cast<uint32_t>(SkinRejectReason::address)] = 7;
    EXPECT_EQ(print_batch(), kZeroInPlace + kMirrorZero);
    // Index 3 is the address reason set above: the count is still 7 because a print without the
    // trace does not restart it. It is zeroed by hand afterwards, since the counters are
    // process-wide.
    EXPECT_EQ(skin_dispatch_counters().rejections[3], 7u);
    skin_dispatch_counters().rejections[3] = 0;
}

// The mirror line draws on two structures: invalidations and blocked accesses come from the range
// statistics, the rest from the mirror's own counters. The values 1 to 9 follow the order of the
// printed fields, so two swapped fields would change the text.
TEST_F(SkinStatistics, IntervalCountsPrintOnceAndRestartTheRestAccumulate) {
    DeviceMirrorCounters& m = device_mirror_counters();
    m = {.batches = 1,
         .regions = 2,
         .bytes = 3,
         .bindings = 4,
         .host_controls = 5,
         .allocation_failures = 7};
    RangeStatistics& r = range_statistics();
    r.mirror_invalidations = 6;
    r.mirror_blocked_reads = 8;
    r.mirror_blocked_writes = 9;
    r.written_copy_bindings = 11;
    r.merged = 12;
    r.composed_reads = 13;
    r.indirect = 14;
    MorphCounters& morph = morph_counters();
    morph.considered_calls = 4;
    morph.done_calls = 3;
    morph.vertices = 96;
    SkinDispatchCounters& skin = skin_dispatch_counters();
    skin.considered = 5;
    skin.done = 2;
    skin.vertices = 640;
    skin.canonical_nan_tangents = 17;
    // A zero position count leaves its part out, so the NaN line below names tangents alone.
    skin.canonical_nan_positions = 0;

    const std::string mirror =
        "CPU skin device mirror: mode 1 batches 1 regions 2 bytes 3 bindings 4 host-controls 5 "
        "invalidations 6 allocation-failures 7 blocked-CPU-reads 8 blocked-CPU-writers 9\n";
    EXPECT_EQ(print_batch(),
              kZeroInPlace + mirror +
                  "nvn: compute ranges: 11 bindings of written copies, 12 merged, 13 reads "
                  "composed on the GPU, 14 indirect\n"
                  "nvn: CPU morph 3 of 4 eligible shader calls, 96 vertices\n"
                  "nvn: CPU skin 2 of 5 eligible shader calls, 640 vertices\n"
                  "nvn: CPU skin canonical NaN tangent vertices 17\n");
    // The next interval starts from nothing; the mirror keeps its totals.
    EXPECT_EQ(print_batch(), kZeroInPlace + mirror);

    // Only eligible calls open the skin lines; the position count shows alone.
    skin.canonical_nan_positions = 9;
    // The 9 is neither printed nor lost here: with no eligible call the skin lines stay closed and
    // the count waits. Once considered is 1, the next print shows it and restarts it.
    EXPECT_EQ(print_batch(), kZeroInPlace + mirror);
    skin.considered = 1;
    EXPECT_EQ(print_batch(), kZeroInPlace + mirror +
                                 "nvn: CPU skin 0 of 1 eligible shader calls, 0 vertices\n"
                                 "nvn: CPU skin canonical NaN position vertices 9\n");
    EXPECT_EQ(skin.canonical_nan_positions, 0u);
    // The mirror totals are not restarted by printing, so they are cleared here for whatever runs
    // next in this process.
    m = {};
    r = {};
}

using SkinStatisticsCensus = StatisticsRun;

TEST_F(SkinStatisticsCensus, PrintsTheCensusAndRestartsItAfterEachPrint) {
    // The counts below exist in this mode alone, so a run with another switch value stops here and
    // not at a confusing text difference.
    ASSERT_EQ(written_page_prefilter_mode(), 2);
    // The queries only look: two addresses on pages of different filter bits.
    const auto* marked = reinterpret_cast<const uint8_t*>(uintptr_t{0x10000000});
    const auto* unmarked = reinterpret_cast<const uint8_t*>(uintptr_t{0x20000000});
    // Shifting by 14 gives 16 KiB pages, here 0x4000 and 0x8000. If both shared a filter bit, the
    // unmarked address would look marked and the possible skip would not be counted.
    ASSERT_NE(ShadowRangeMap::page_bit(0x10000000 >> 14),
              ShadowRangeMap::page_bit(0x20000000 >> 14));
    // Marks the page in the filter without recording a range. The two queries on it therefore pass
    // the filter and still find nothing, while the unmarked one could have been skipped: 3
    // queries, 1 possible skip, 3 empty results.
    mark_written_pages(marked, 64);
    find_overlapping_ranges(marked, 64);
    find_overlapping_ranges(unmarked, 64);
    find_overlapping_ranges(marked, 8);
    EXPECT_EQ(print_batch(), kZeroInPlace + kMirrorZero +
                                 "nvn: written page census: 3 queries, 1 possible skips, 3 empty "
                                 "tree results, 0 mismatches\n");
    EXPECT_EQ(print_batch(), kZeroInPlace + kMirrorZero);
    find_overlapping_ranges(unmarked, 64);
    EXPECT_EQ(print_batch(), kZeroInPlace + kMirrorZero +
                                 "nvn: written page census: 1 queries, 1 possible skips, 1 empty "
                                 "tree results, 0 mismatches\n");
}

using SkinStatisticsTrace = StatisticsRun;

// Two cases list a higher-index reason first, yet the expected text has the lower one first:
// range-size is set before bindings but printed after it. The order therefore comes from the index
// and not from the order of counting.
TEST_F(SkinStatisticsTrace, RejectionCountsNameTheirReasonsInIndexOrder) {
    ASSERT_TRUE(cpu_skin_reject_trace_active());
    struct Case {
        std::vector<std::pair<SkinRejectReason, uint64_t>> counts;
        std::string text;
    };
    const Case cases[] = {
        {{{SkinRejectReason::address, 7}}, " address=7"},
        {{{SkinRejectReason::range_size, 12}, {SkinRejectReason::bindings, 3}},
         " bindings=3 range-size=12"},
        {{{SkinRejectReason::vertex_value, 1}, {SkinRejectReason::graphics_storage, 2}},
         " graphics-storage=2 vertex-value=1"},
    };
    SkinDispatchCounters& c = skin_dispatch_counters();
    for (const Case& k : cases) {
        for (const auto& [reason, n] : k.counts) c.rejections[static_cast<uint32_t>(reason)] = n;
        EXPECT_EQ(print_batch(),
                  kZeroInPlace + kMirrorZero + "nvn: CPU skin rejection counts:" + k.text + "\n");
        // Each print must leave the whole array at zero, otherwise one case's reasons would show
        // up in the text of the next.
        for (uint64_t n : c.rejections) EXPECT_EQ(n, 0u) << k.text;
    }
    // Nothing counted since: no line.
    EXPECT_EQ(print_batch(), kZeroInPlace + kMirrorZero);
}

using SkinStatisticsAsync = StatisticsRun;

TEST_F(SkinStatisticsAsync, RepeatJointsAndAsyncLinesTakeTheirPlaces) {
    AsyncSkinStatistics& s = async_skin_statistics();
    s.accepted = 3;
    s.vertices = 384;
    s.joined = 3;
    // Nanoseconds print as milliseconds with three decimals, rounded: 1234567 becomes 1.235, and
    // the 999 ns of join wait 5 becomes 0.001 instead of vanishing.
    s.worker_ns = 1234567;
    s.canonical_jobs = 1;
    s.canonical_vertices = 5;
    s.job_new = 2;
    s.job_reused = 1;
    // The wait slots map to the names on the joins line by position: 0 is read, 5 is submit and 6
    // is reset. The slots left at zero still print, as 0/0.000ms.
    s.join_waits[0] = 2;
    s.join_wait_ns[0] = 2500000;
    s.join_waits[5] = 1;
    s.join_wait_ns[5] = 999;
    s.join_waits[6] = 4;
    s.join_wait_ns[6] = 12000000;
    skin_source_counters().hits = 6;
    skin_source_counters().misses = 2;
    // Read from the live counter and spliced into the expected text, so the test does not assume
    // that no source bytes are held.
    const uint64_t live = source_live_bytes().load();

    const std::string expected =
        "CPU skin repeat joints: mode 2 compared-chunks 0 compared-vertices 0 mismatches 0 "
        "allocation-fallbacks 0; tail-pair transform reuse, original weight FMA order\n" +
        kZeroInPlace +
        "Async CPU skin reuse: source-hits 6 source-misses 2 compared 0 copied 0 source-live " +
        std::to_string(live) +
        " source-evictions 0 job-new 2 job-reused 1 job-evicted 0\n"
        "Async CPU skin jobs: accepted 3 vertices 384 snapshots 0 world-fallback 0 "
        "existing-fallback 0 small-fallback 0 invalid-fallback 0 budget-fallback 0 queue-repairs 0 "
        "worker-repairs 0 joined 3 worker-ms 1.235 canonical-jobs 1 canonical-vertices 5\n"
        "Async CPU skin joins: read 2/2.500ms write 0/0.000ms provenance 0/0.000ms seal "
        "0/0.000ms erase 0/0.000ms submit 1/0.001ms reset 4/12.000ms\n" +
        kMirrorZero;
    EXPECT_EQ(print_batch(), expected);
    // They accumulate for the process: the same again.
    EXPECT_EQ(print_batch(), expected);
}

} // namespace
