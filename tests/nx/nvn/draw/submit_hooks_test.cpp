// The submit hooks on the software driver: the multisample count a submit
// allows, the submit start's steps and clock, the write-backs' order, owners
// and guest writes (none without entries), a replayed submission that writes
// its pending entries back once the GPU finished, the dump-on-target reader,
// and the statistics lines byte for byte.
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/draw/draw_statistics.h"
#include "nx/nvn/draw/submit_hooks.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/monotonic_clock.h"
#include "nx/nvn/vulkan/msaa.h"
#include "nx/skin/write_back.h"
#include "tests/nx/nvn/resources/gpu_image_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nx::nvn {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The value the anti_aliasing hook hands to a submit start. SetUp does not reset it, so a test
// that depends on it sets it before begin_submit_batching.
int32_t g_setting = 0;
std::string g_steps;

// Each hook set here appends its own word and a trailing space to g_steps, so a test can compare a
// whole order of calls as one string. Value-initialisation leaves the remaining hooks unset, such
// as take_dump_on_target_draw, which the replay test adds itself.
SubmitHooks recording_hooks() {
    SubmitHooks h{};
    h.change_batching_epoch = [] { g_steps += "epoch "; };
    h.adapt_batching = [] { g_steps += "adapt "; };
    h.drop_batches = [] { g_steps += "drop "; };
    h.print_batching_statistics = [] { g_steps += "print "; };
    h.anti_aliasing = [] {
        g_steps += "setting ";
        return g_setting;
    };
    h.forget_bind_state = [] { g_steps += "binds "; };
    h.begin_list_replay = [] { g_steps += "lists "; };
    h.drop_deferred_clear = [] { g_steps += "clear "; };
    h.write_draw_snapshots = [] { g_steps += "snapshots "; };
    // Records the byte count rather than the pointer, so that regions of different sizes show
    // their order: "scan 8 scan 4 ".
    h.nan_trace_scan_write_back = [](const void*, uint64_t, uint64_t bytes) {
        g_steps += "scan " + std::to_string(bytes) + " ";
    };
    return h;
}

class SubmitHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_steps.clear();
        set_submit_hooks(recording_hooks());
    }
    // Draining the pending entries matters when a test stops early: they hold addresses of guest
    // arrays on that test's stack, which the next submit end would otherwise write to.
    void TearDown() override {
        set_submit_hooks({});
        replay::WriteBackRegions rest;
        take_pending_write_backs(rest);
    }
};

TEST_F(SubmitHooksTest, SampleCountsTheDeviceLacksGiveSingleSampledPasses) {
    ASSERT_TRUE(nx::test::images::make_context());
    // lavapipe offers 1 and 4 samples.
    ASSERT_EQ(msaa_sample_counts(), uint32_t{VK_SAMPLE_COUNT_4_BIT});
    struct Case {
        int32_t setting;
        uint32_t count;
    };
    // With a mask of just 4 samples, 8 and 2 are refused and give 0 instead of the nearest count.
    // Settings 1 and 0 also give 0, which stands for a single-sampled pass.
    for (const Case c : {Case{8, 0}, Case{2, 0}, Case{4, 4}, Case{1, 0}, Case{0, 0}}) {
        g_setting = c.setting;
        std::lock_guard lock(vulkan_mutex());
        // The count is settled at the submit start, so each case needs a new start after g_setting
        // changes.
        begin_submit_batching();
        EXPECT_EQ(submit_msaa_count(), c.count) << "AntiAliasing " << c.setting;
    }
    // The same setting of 8 is accepted once the mask holds it, so the 0 above comes from the
    // device's mask and not from the setting.
    EXPECT_EQ(msaa_count_for(8, VK_SAMPLE_COUNT_8_BIT | VK_SAMPLE_COUNT_4_BIT), 8u);
}

TEST_F(SubmitHooksTest, TheSubmitStartRunsItsStepsInOrderAndTakesTheClock) {
    ASSERT_TRUE(nx::test::images::make_context());
    std::lock_guard lock(vulkan_mutex());
    const uint64_t before = monotonic_ns();
    begin_submit_batching();
    // The snapshots and scans are missing from this string because they belong to the submit end.
    EXPECT_EQ(g_steps, "epoch adapt drop print setting binds lists clear ");
    // The two readings around the call bracket the stored clock; a value left from an earlier
    // submit would be below the first one.
    EXPECT_GE(submit_clock(), before);
    EXPECT_LE(submit_clock(), monotonic_ns());
}

// Stores the guest pointer as an integer address. Without an owner the entry does not keep its
// source alive, which is why the tests use static source arrays.
replay::WriteBackRegion region(const void* source, void* guest, uint64_t size,
                               std::shared_ptr<const void> owner = nullptr) {
    return {source, reinterpret_cast<uint64_t>(guest), size, std::move(owner), nullptr, 0};
}

TEST_F(SubmitHooksTest, PendingWriteBacksComeComputeFirstAndLeaveTheListEmpty) {
    static const uint8_t a[4] = {1, 1, 1, 1}, b[4] = {2, 2, 2, 2};
    uint8_t guest[4] = {};
    auto owner = std::make_shared<int>(5);
    const std::weak_ptr<int> watched = owner;
    // The draw entry is queued before the compute entry on purpose: the take must still give a,
    // then b, so the order comes from the two lists and not from the time of queueing.
    queue_pending_write_back(region(b, guest, 4, owner));
    replay::queue_write_back_region(region(a, guest, 4));
    // From here the queued entry holds the last reference to the source's owner.
    owner.reset();
    {
        replay::WriteBackRegions taken;
        take_pending_write_backs(taken);
        ASSERT_EQ(taken.size(), 2u);
        EXPECT_EQ(taken[0].source, a);
        EXPECT_EQ(taken[1].source, b);
        // A second take finds nothing, so one entry cannot be written back twice.
        replay::WriteBackRegions again;
        take_pending_write_backs(again);
        EXPECT_TRUE(again.empty());
        EXPECT_FALSE(watched.expired()) << "the taken entry keeps its source";
    }
    // The end of the block destroyed the taken list, and with it the last reference.
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(guest[0], 0u) << "taking writes nothing";
}

TEST_F(SubmitHooksTest, TheSubmitEndWritesEntriesInOrderAndNothingWithoutThem) {
    static const uint8_t first[8] = {1, 2, 3, 4, 5, 6, 7, 8}, second[4] = {9, 9, 9, 9};
    // Twelve bytes for at most eight written ones: the last four must keep 0xAB and so reveal a
    // write past the end.
    uint8_t guest[12];
    std::memset(guest, 0xAB, sizeof guest);
    // Without entries no guest byte changes; the snapshots are still written.
    finish_submit_write_backs();
    for (uint8_t v : guest) EXPECT_EQ(v, 0xAB);
    EXPECT_EQ(g_steps, "snapshots ");
    // Entries the asynchronous submit took are not the submit end's.
    replay::queue_write_back_region(region(first, guest, 8));
    replay::WriteBackRegions handed_over;
    // Moves the entry into a list of the test's own, so the submit end that follows has nothing to
    // write.
    take_pending_write_backs(handed_over);
    finish_submit_write_backs();
    for (uint8_t v : guest) EXPECT_EQ(v, 0xAB);
    // The later entry wins where both write.
    g_steps.clear();
    replay::queue_write_back_region(region(first, guest, 8));
    // Overlaps bytes 4 to 7 of the first region: they become 5, 6, 7, 8 and then 9, 9, 9, 9.
    queue_pending_write_back(region(second, guest + 4, 4));
    finish_submit_write_backs();
    const uint8_t expected[12] = {1, 2, 3, 4, 9, 9, 9, 9, 0xAB, 0xAB, 0xAB, 0xAB};
    EXPECT_EQ(std::memcmp(guest, expected, sizeof guest), 0);
    // The snapshots come before the write-backs are scanned, and each region is scanned with its
    // own size.
    EXPECT_EQ(g_steps, "snapshots scan 8 scan 4 ");
}

// The draw path's dump-on-target count as the draw replay keeps it.
uint64_t g_dump_count = 0;
// Receives one count per replayed submission, zeros included.
std::vector<uint64_t> g_dumps;

TEST_F(SubmitHooksTest, AReplayedSubmissionWritesBackOnceTheGpuFinished) {
    ASSERT_TRUE(nx::test::images::make_context());
    SubmitHooks hooks = recording_hooks();
    // Reads the count and sets it to 0 in one step, so a draw's request serves a single
    // submission.
    hooks.take_dump_on_target_draw = [] { return std::exchange(g_dump_count, 0); };
    set_submit_hooks(hooks);
    SubmissionStageHooks stages{};
    stages.take_write_backs = take_pending_write_backs;
    stages.finish_write_backs = finish_submit_write_backs;
    stages.take_dump_on_target_count = take_dump_target_draw;
    stages.dump_targets = [](uint64_t count) { g_dumps.push_back(count); };
    add_submission_stage_hooks(stages);
    // Makes the replay itself run the submit start, which the clock and the leading "epoch " prove
    // below.
    set_submission_start_hook(begin_submit_batching);
    static const uint8_t source[4] = {7, 6, 5, 4};
    uint8_t guest[4] = {};
    queue_pending_write_back(region(source, guest, 4));
    const uint64_t before = monotonic_ns();
    g_dump_count = 17;
    replay_submission(Submission{});
    replay_submission(Submission{}); // the count was taken: 0
    set_submission_start_hook(nullptr);
    EXPECT_EQ(g_dumps, (std::vector<uint64_t>{17, 0}));
    EXPECT_EQ(std::memcmp(guest, source, 4), 0);
    EXPECT_GE(submit_clock(), before);
    // Position 0 means the submit start came before the other recorded steps.
    EXPECT_EQ(g_steps.find("epoch "), 0u) << g_steps;
    EXPECT_NE(g_steps.find("snapshots "), std::string::npos) << g_steps;
}

// The lines this unit prints, in their order, from a process whose counters
// start at 0 (its own run, with VORELIN_NVN_ATTACHMENT_BARRIERS=1).
std::vector<std::string> own_lines(const std::string& log) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        // The last line may lack a newline; it then ends with the log.
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        // Text-mode output can end lines with a carriage return as well, which would spoil the
        // exact comparison.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        at = end + 1;
        // Must come before the wider "nvn passes" test below, which would keep this line too.
        if (line.starts_with("nvn passes: textures")) continue; // texture readiness
        if (line.starts_with("nvn passes") || line.starts_with("nvn draws") ||
            line.starts_with("nvn: draw state"))
            lines.push_back(line);
    }
    return lines;
}

TEST_F(SubmitHooksTest, StatisticsLinesByteForByte) {
    // Other tests in the same process would move the counters, so exact numbers hold just in a
    // process of its own.
    if (std::getenv("VORELIN_NVN_ATTACHMENT_BARRIERS") == nullptr) GTEST_SKIP() << "its own run";
    DrawStatistics& d = draw_statistics();
    bump(d.total, 12);
    bump(d.done, 7);
    bump(d.no_program, 1);
    bump(d.no_vertex_shader, 2);
    bump(d.no_pipeline, 1);
    bump(d.no_indices, 1);
    bump(d.ended_by_uploads, 3);
    bump(d.ended_by_targets, 4);
    bump(d.dispatches, 5);
    bump(d.binds_recorded, 30);
    bump(d.already_in_place, 20);
    // Thirteen recorded against twelve in total: the differing numbers show which counter feeds
    // which half of the "recorded, replayed" line.
    for (int i = 0; i < 13; ++i) count_recorded_draw();
    CaptureStderr();
    print_pass_and_draw_statistics();
    // The draw-state line reports the growth since the last print: 30 and 20 first, then 2 and 0,
    // and no line when nothing was added. The other lines repeat their running totals.
    bump(d.binds_recorded, 2);
    print_pass_and_draw_statistics();
    print_pass_and_draw_statistics();
    const std::vector<std::string> lines = own_lines(GetCapturedStderr());
    const std::vector<std::string> block = {
        "nvn passes ended: 0 submit end, 0 draw, 0 dispatch, 0 clear of other targets, 0 clear "
        "larger than the pass, 0 copy, 0 snapshot, 0 SetRenderTargets",
        "nvn draws: 13 recorded, 12 replayed:",
        "nvn draws: 12 total, 7 done, 1 no program, 2 no vertex shader, 1 no pipeline, 1 no "
        "indices",
        "nvn passes: 3 ended by a draw's texture uploads or layout changes, 4 by new targets, 5 "
        "dispatches"};
    const std::string barriers = "nvn passes: 0 attachment-scoped barriers, 0 global fallbacks";
    // Three prints give 6, 6 and 5 lines: the barrier line, the draw-state line if there is one,
    // then the block of four.
    std::vector<std::string> expected = {barriers,
                                         "nvn: draw state: 30 binds and sets recorded, 20 already "
                                         "in place"};
    expected.insert(expected.end(), block.begin(), block.end());
    expected.push_back(barriers);
    expected.push_back("nvn: draw state: 2 binds and sets recorded, 0 already in place");
    expected.insert(expected.end(), block.begin(), block.end());
    expected.push_back(barriers); // no new binds: no draw-state line
    expected.insert(expected.end(), block.begin(), block.end());
    EXPECT_EQ(lines, expected);
}

} // namespace
} // namespace nx::nvn
