/*
 * Checks Parallel80Pool against switches, log lines, thread starts and CPU-set answers that the
 * tests supply themselves. platform_with takes the real Windows platform and swaps in a table
 * lookup and a log recorder, and a test may replace further hooks before it builds a pool. These
 * two hooks take no context, so the switch table, the names read and the log live in globals that
 * platform_with resets for each new platform. Other tests follow jobs from posting through shared
 * execution to retirement and the statistics. A separate group feeds invented CPU sets to
 * prefer_performance_cores.
 */
#include "nx/skin/parallel80_pool.h"
#include "nx/skin/parallel80_win32.h"
#include "tests/nx/skin/pool_stress.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nx::nvn::replay {
namespace {

// The switch values a pool under test reads, and the names it asked for.
std::map<std::string, std::string> g_switches;
std::vector<std::string> g_read;

// Notes the name before looking it up, so a switch that is not set still shows in g_read. A
// missing name gives nullopt while a switch set to nothing gives an empty string, and the tests
// cover both cases.
std::optional<std::string> table_switch(const char* name) {
    g_read.emplace_back(name);
    const auto it = g_switches.find(name);
    if (it == g_switches.end()) return std::nullopt;
    return it->second;
}

// Holds the lines logged since the last platform_with call or explicit clear. It has no lock, so
// lines must not be logged from another thread while a test reads it.
std::vector<std::string> g_log;
void capture_log(const char* line) {
    g_log.emplace_back(line);
}

// Pools with real helper threads, their switches from a table.
Parallel80Platform platform_with(std::map<std::string, std::string> switches,
                                 int hardware_threads = 16) {
    // Replaces the table for every pool, so build a pool from its platform before making the next
    // platform, or it reads the wrong switches.
    g_switches = std::move(switches);
    g_read.clear();
    g_log.clear();
    Parallel80Platform platform = win32_parallel80_platform();
    // Set here rather than taken from the machine, because the number of helpers depends on it:
    // with fewer than 6 the pool starts none.
    platform.hardware_threads = hardware_threads;
    platform.read_switch = &table_switch;
    platform.log_line = &capture_log;
    return platform;
}

// Each call builds a new pool whose statistics start at zero, which is why tests can compare exact
// totals. It also clears the log and the list of names read.
Parallel80Pool& pool_with(int helpers, int spin = 1000) {
    // Never freed: helpers keep the address.
    return *new Parallel80Pool(
        platform_with({{"VORELIN_PARALLEL80_HELPERS", std::to_string(helpers)},
                       {"VORELIN_PARALLEL80_SPIN", std::to_string(spin)}}));
}

int g_starts = 0;
// Reports success without making a thread, so the pool counts helpers that do not exist. That is
// enough for reading its settings back, which is all the switch test does.
bool count_start(Parallel80Pool*, unsigned long*) {
    ++g_starts;
    return true;
}

// Each row gives the machine size, the switches and the settings expected from them. Helpers are
// held to 0 to 8 (20 gives 8, -3 gives 0), spin stops at 100000 and priority stays within -2 to 2.
// Numbers are read from their leading digits, so "5 helpers" gives 5 and "1e3" gives 1, while an
// empty value keeps the default.
TEST(Parallel80Switches, ReadInOrderAndClamped) {
    struct Row {
        int hardware_threads;
        std::map<std::string, std::string> switches;
        int helpers, spin, priority;
        bool pcore;
    } const rows[] = {
        {16, {}, 3, 1000, -1, false},
        {16, {{"VORELIN_PARALLEL80_HELPERS", "20"}}, 8, 1000, -1, false},
        {16, {{"VORELIN_PARALLEL80_HELPERS", "-3"}}, 0, 1000, -1, false},
        {16, {{"VORELIN_PARALLEL80_HELPERS", ""}}, 3, 1000, -1, false},
        {16, {{"VORELIN_PARALLEL80_HELPERS", "5 helpers"}}, 5, 1000, -1, false},
        {4, {{"VORELIN_PARALLEL80_HELPERS", "4"}}, 0, 1000, -1, false},
        {6, {{"VORELIN_PARALLEL80_HELPERS", "4"}}, 4, 1000, -1, false},
        {16, {{"VORELIN_PARALLEL80_SPIN", "500000"}}, 3, 100000, -1, false},
        {16, {{"VORELIN_PARALLEL80_SPIN", "0"}}, 3, 0, -1, false},
        {16, {{"VORELIN_PARALLEL80_SPIN", "1e3"}}, 3, 1, -1, false},
        {16, {{"VORELIN_PARALLEL80_PRIORITY", "-7"}}, 3, 1000, -2, false},
        {16, {{"VORELIN_PARALLEL80_PRIORITY", "5"}}, 3, 1000, 2, false},
        {16, {{"VORELIN_PARALLEL80_PRIORITY", ""}}, 3, 1000, -1, false},
        {16, {{"VORELIN_PARALLEL80_PRIORITY", "x"}}, 3, 1000, 0, false},
        {16, {{"VORELIN_PARALLEL80_PCORE", "1"}}, 3, 1000, -1, true},
        {16, {{"VORELIN_PARALLEL80_PCORE", "0"}}, 3, 1000, -1, false},
        {16, {{"VORELIN_PARALLEL80_PCORE", "yes"}}, 3, 1000, -1, false},
        {16, {{"VORELIN_PARALLEL80", "1"}}, 3, 1000, -1, false},
        {16,
         {{"VORELIN_PARALLEL80", "0"},
          {"VORELIN_PARALLEL80_HELPERS", "8"},
          {"VORELIN_PARALLEL80_SPIN", "5"},
          {"VORELIN_PARALLEL80_PCORE", "1"}},
         0,
         0,
         0,
         false},
    };
    for (const Row& row : rows) {
        Parallel80Platform platform = platform_with(row.switches, row.hardware_threads);
        g_starts = 0;
        platform.start_thread = &count_start;
        const Parallel80Pool& pool = *new Parallel80Pool(platform);
        std::string label = "threads " + std::to_string(row.hardware_threads);
        for (const auto& [name, value] : row.switches) label += " " + name + "=\"" + value + "\"";
        EXPECT_EQ(pool.helper_count(), row.helpers) << label;
        EXPECT_EQ(g_starts, row.helpers) << label;
        EXPECT_EQ(pool.spin(), row.spin) << label;
        EXPECT_EQ(pool.priority(), row.priority) << label;
        EXPECT_EQ(pool.prefers_performance_cores(), row.pcore) << label;
        std::vector<std::string> expected_reads = {"VORELIN_PARALLEL80"};
        // A main switch starting with '0' ends the reading after that one name, whatever else is
        // set. The count test comes first because at() throws on a missing name.
        if (row.switches.count("VORELIN_PARALLEL80") == 0 ||
            row.switches.at("VORELIN_PARALLEL80")[0] != '0') {
            // Below 6 hardware threads the helper switch is not even asked for: the row with 4
            // threads and "4" ends with 0 helpers, the one with 6 threads gets its 4.
            if (row.hardware_threads >= 6) expected_reads.push_back("VORELIN_PARALLEL80_HELPERS");
            expected_reads.insert(expected_reads.end(),
                                  {"VORELIN_PARALLEL80_SPIN", "VORELIN_PARALLEL80_PRIORITY",
                                   "VORELIN_PARALLEL80_PCORE"});
        }
        // Compares the whole list, so a name read twice or out of order fails as well.
        EXPECT_EQ(g_read, expected_reads) << label;
    }
}

// The second helper cannot be made: the pool keeps the first, says so once
// and still runs jobs with it.
int g_creations = 0;
bool fail_second_start(Parallel80Pool* pool, unsigned long* error) {
    // Only the second call fails; the others start real threads. ERROR_NOT_ENOUGH_MEMORY is 8, the
    // number the expected log line shows.
    if (++g_creations == 2) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    return win32_parallel80_platform().start_thread(pool, error);
}

// Adds index + 1 so that chunk 0 counts too: a job of 16 chunks adds 136. The sum is atomic
// because chunks may run on several threads at once.
void add_index(void* arg, uint32_t index) {
    static_cast<std::atomic<uint64_t>*>(arg)->fetch_add(index + 1);
}

TEST(Parallel80Pool, HelperThatCannotStartLeavesTheOnesRunning) {
    Parallel80Platform platform = platform_with({{"VORELIN_PARALLEL80_HELPERS", "3"}});
    platform.start_thread = &fail_second_start;
    Parallel80Pool& pool = *new Parallel80Pool(platform);
    // Three helpers were asked for but only two starts were tried: the pool stops at the first
    // failure.
    EXPECT_EQ(g_creations, 2);
    EXPECT_EQ(pool.helper_count(), 1);
    // "helper 1" is the index, counted from 0, of the one that failed; "1 helpers" is how many are
    // left.
    EXPECT_EQ(g_log, std::vector<std::string>{
                         "parallel80: cannot start helper 1 (error 8): running with 1 helpers"});
    std::atomic<uint64_t> sum{0};
    for (int i = 0; i < 200; ++i) pool.run_chunks(&add_index, &sum, 16);
    // 200 jobs of 136 make 27200; a lost or repeated chunk would normally shift the sum.
    EXPECT_EQ(sum.load(), 200u * (16 * 17 / 2));
    EXPECT_EQ(pool.stats().serial_jobs.load(), 0u);
    EXPECT_EQ(g_log.size(), 1u);
}

// Each chunk notes which thread ran it, in the order they ran.
struct Ran {
    std::mutex lock;
    std::vector<std::pair<uint32_t, DWORD>> chunks;
};
void note_thread(void* arg, uint32_t index) {
    Ran& ran = *static_cast<Ran*>(arg);
    // Chunks may come from several threads, so the lock guards the vector and also fixes the order
    // in which they are noted.
    std::lock_guard<std::mutex> hold(ran.lock);
    ran.chunks.emplace_back(index, GetCurrentThreadId());
}

// A job counts as serial when it has at most one chunk or the pool has no helpers. An empty job
// runs nothing but still adds one to both jobs and serial_jobs.
TEST(Parallel80Pool, SerialJobsRunOnTheCallerInOrder) {
    struct Row {
        int helpers;
        uint32_t count;
        bool serial;
    } const rows[] = {{3, 1, true}, {0, 1, true}, {0, 5, true}, {3, 0, true}, {0, 0, true}};
    for (const Row& row : rows) {
        Parallel80Pool& pool = pool_with(row.helpers);
        Ran ran;
        pool.run_chunks(&note_thread, &ran, row.count);
        const std::string label =
            std::to_string(row.helpers) + " helpers, " + std::to_string(row.count) + " chunks";
        // Must stop the test on a mismatch, since the loop below indexes up to row.count.
        ASSERT_EQ(ran.chunks.size(), row.count) << label;
        for (uint32_t i = 0; i < row.count; ++i) {
            EXPECT_EQ(ran.chunks[i].first, i) << label;
            EXPECT_EQ(ran.chunks[i].second, GetCurrentThreadId()) << label;
        }
        EXPECT_EQ(pool.stats().jobs.load(), 1u) << label;
        EXPECT_EQ(pool.stats().chunks.load(), row.count) << label;
        EXPECT_EQ(pool.stats().serial_jobs.load(), 1u) << label;
        EXPECT_EQ(pool.stats().helper_chunks.load(), 0u) << label;
    }
}

// A background job whose chunks wait at a gate that only the posting thread
// opens, by taking a chunk itself: the job cannot finish unless its poster
// helps it along.
struct GatedJob {
    // Taken from the thread that constructs the job, so construct it on the thread that will post
    // it.
    DWORD poster = GetCurrentThreadId();
    std::atomic<bool> open{false};
    std::atomic<uint32_t> done{0};
    uint32_t count = 0;
};
void gated_chunk(void* arg, uint32_t) {
    GatedJob& job = *static_cast<GatedJob*>(arg);
    // Helpers that took a chunk spin below until the poster takes one too. Each helper can be
    // stuck in only one chunk, so a job with more chunks than helpers leaves some for the poster.
    if (GetCurrentThreadId() == job.poster) job.open.store(true);
    while (!job.open.load()) YieldProcessor();
    job.done.fetch_add(1);
}

struct AfterBackground {
    GatedJob* background;
    std::atomic<uint32_t> saw_unfinished{0};
    std::atomic<uint32_t> ran{0};
};
// Counts the chunks that began while the background job still had work left; the test expects
// none.
void after_background_chunk(void* arg, uint32_t) {
    AfterBackground& job = *static_cast<AfterBackground*>(arg);
    if (job.background->done.load() != job.background->count) job.saw_unfinished.fetch_add(1);
    job.ran.fetch_add(1);
}

TEST(Parallel80Pool, RunFinishesTheBackgroundJobFirst) {
    for (int helpers : {1, 3}) {
        Parallel80Pool& pool = pool_with(helpers);
        GatedJob background;
        // Six chunks against at most three helpers: at least three stay untaken until run_chunks
        // makes the poster help.
        background.count = 6;
        pool.post_background_job(&gated_chunk, &background, background.count);
        EXPECT_TRUE(pool.background_in_flight());
        AfterBackground after{&background};
        pool.run_chunks(&after_background_chunk, &after, 8);
        EXPECT_FALSE(pool.background_in_flight()) << helpers;
        EXPECT_EQ(background.done.load(), 6u) << helpers;
        EXPECT_EQ(after.ran.load(), 8u) << helpers;
        EXPECT_EQ(after.saw_unfinished.load(), 0u) << helpers;
        EXPECT_EQ(pool.stats().jobs.load(), 2u) << helpers;
        // The 6 background chunks plus the 8 of the second job.
        EXPECT_EQ(pool.stats().chunks.load(), 14u) << helpers;
    }
}

TEST(Parallel80Pool, BackgroundSlotIsPostedDoneAndFinished) {
    Parallel80Pool& pool = pool_with(3);
    // A slot that was never used reads as done, the same as one that has been retired.
    EXPECT_TRUE(pool.background_job_done());
    GatedJob background;
    background.poster = 0; // only the helpers run it here
    background.count = 5;
    pool.post_background_job(&gated_chunk, &background, background.count);
    EXPECT_TRUE(pool.background_in_flight());
    EXPECT_FALSE(pool.background_job_done());
    // The job and its chunks are counted on posting: the gate is still shut, so no chunk can have
    // finished.
    EXPECT_EQ(pool.stats().jobs.load(), 1u);
    EXPECT_EQ(pool.stats().chunks.load(), 5u);
    // No thread has id 0, so no chunk opens the gate and the test has to do it.
    background.open.store(true);
    while (!pool.background_job_done()) Sleep(0);
    EXPECT_EQ(background.done.load(), 5u);
    EXPECT_TRUE(pool.background_in_flight()); // done, not yet retired
    pool.finish_background_job();
    EXPECT_FALSE(pool.background_in_flight());
    EXPECT_TRUE(pool.background_job_done());
    EXPECT_EQ(pool.stats().helper_chunks.load(), 5u);
    EXPECT_EQ(pool.stats().serial_jobs.load(), 0u);
    pool.finish_background_job(); // nothing in flight: nothing to do
    EXPECT_EQ(pool.stats().jobs.load(), 1u);
}

// With no helpers the post itself runs every chunk before it returns, and the slot stays empty.
// Unlike run_chunks on such a pool, it adds nothing to jobs, chunks or serial_jobs.
TEST(Parallel80Pool, BackgroundJobWithoutHelpersRunsOnThePosterInOrder) {
    Parallel80Pool& pool = pool_with(0);
    Ran ran;
    pool.post_background_job(&note_thread, &ran, 4);
    ASSERT_EQ(ran.chunks.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ran.chunks[i].first, i);
        EXPECT_EQ(ran.chunks[i].second, GetCurrentThreadId());
    }
    EXPECT_FALSE(pool.background_in_flight());
    EXPECT_TRUE(pool.background_job_done());
    EXPECT_EQ(pool.stats().jobs.load(), 0u);
    EXPECT_EQ(pool.stats().chunks.load(), 0u);
    EXPECT_EQ(pool.stats().serial_jobs.load(), 0u);
}

// Holds the first helper to wake for the job between its wake (counted
// active) and its look at the job, until released.
struct Hold {
    std::atomic<bool> armed{false};
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
};
void hold_first_helper(void* context) {
    Hold& hold = *static_cast<Hold*>(context);
    bool armed = true;
    // Swaps armed from true to false in one step, so when several helpers wake together exactly
    // one is held and the rest go on.
    if (!hold.armed.compare_exchange_strong(armed, false)) return;
    hold.holding.store(true);
    while (!hold.release.load()) Sleep(0);
}

struct TwoChunks {
    Hold* hold;
    // Counted per chunk, so one chunk run twice cannot hide another that was skipped.
    std::atomic<uint32_t> runs[2] = {};
    std::atomic<uint32_t> done{0};
};
void wait_for_hold_chunk(void* arg, uint32_t index) {
    TwoChunks& job = *static_cast<TwoChunks*>(arg);
    // A held helper is counted active: the job cannot have been retired.
    while (!job.hold->holding.load()) Sleep(0);
    job.runs[index].fetch_add(1);
    job.done.fetch_add(1);
}

// Shows that finished chunks are not enough for run_chunks to return: it also waits for a helper
// that has woken but not yet looked at the job.
TEST(Parallel80Pool, PosterReturnsOnlyOnceNoHelperIsActive) {
    Hold hold;
    Parallel80Platform platform =
        platform_with({{"VORELIN_PARALLEL80_HELPERS", "3"}, {"VORELIN_PARALLEL80_SPIN", "0"}});
    platform.helper_woke = &hold_first_helper;
    platform.seam_context = &hold;
    Parallel80Pool& pool = *new Parallel80Pool(platform);
    TwoChunks job{&hold};
    // Armed only once the pool and the job are ready, so the hook lets any earlier wake pass.
    hold.armed.store(true);
    std::atomic<bool> returned{false};
    // run_chunks blocks until the held helper is released, so it needs its own thread; called from
    // the test thread, it would never reach the release below.
    std::thread poster([&] {
        pool.run_chunks(&wait_for_hold_chunk, &job, 2);
        returned.store(true);
    });
    while (job.done.load() != 2) Sleep(0);
    // Both chunks have finished, but the held helper is still active.
    for (int i = 0; i < 100; ++i) Sleep(0);
    EXPECT_FALSE(returned.load());
    EXPECT_GE(pool.active_helpers(), 1);
    // Has to come before the join, which would otherwise wait forever.
    hold.release.store(true);
    poster.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(job.runs[0].load(), 1u);
    EXPECT_EQ(job.runs[1].load(), 1u);
    EXPECT_EQ(pool.stats().jobs.load(), 1u);
    EXPECT_EQ(pool.stats().chunks.load(), 2u);
    EXPECT_EQ(pool.stats().serial_jobs.load(), 0u);
    // The held helper found the job retired and took nothing.
    EXPECT_LE(pool.stats().helper_chunks.load(), 2u);
}

TEST(Parallel80Stress, EveryChunkOnceAndTheCountersAddUp) {
    uint32_t seed = 11;
    for (int helpers : {1, 3, 8}) {
        for (int spin : {0, 1000}) {
            Parallel80Pool& pool = pool_with(helpers, spin);
            // Each of the six pairings gets its own seed, 11 to 16, and the same one on every run.
            const test::StressReport report = test::run_pool_stress(pool, 100000, seed++);
            EXPECT_EQ(report.failure, "") << helpers << " helpers, spin " << spin;
            EXPECT_EQ(report.jobs, 100000u) << helpers << " helpers, spin " << spin;
            EXPECT_GT(report.background_jobs, 0u);
        }
    }
}

// Made-up CPU-set answers for prefer_performance_cores.
std::vector<uint8_t> g_classes; // efficiency class per CPU set, ids 256 + i
bool g_query_fails = false;
int g_throttling_calls = 0;
std::vector<ULONG> g_selected;
int g_select_calls = 0;

BOOL fake_throttling_off() {
    ++g_throttling_calls;
    return TRUE;
}
// Follows the usual two-step query: a call with no buffer or a short one fails but reports the
// size needed, and a second call with enough room gets the entries. With g_query_fails set, even
// the sizing call fails, with a different error.
BOOL fake_cpu_sets(void* buffer, ULONG bytes, ULONG* returned) {
    const ULONG need = static_cast<ULONG>(g_classes.size() * sizeof(SystemCpuSetInformation));
    *returned = need;
    if (g_query_fails) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (bytes < need || !buffer) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* entries = static_cast<SystemCpuSetInformation*>(buffer);
    for (size_t i = 0; i < g_classes.size(); ++i) {
        entries[i] = {};
        entries[i].Size = sizeof(SystemCpuSetInformation);
        // Ids start at 256 so that passing an index in place of an id would show in the result.
        entries[i].CpuSet.Id = static_cast<DWORD>(256 + i);
        entries[i].CpuSet.EfficiencyClass = g_classes[i];
    }
    return TRUE;
}
BOOL fake_select(const ULONG* ids, ULONG count) {
    ++g_select_calls;
    // Copies the ids, as the caller's array need not outlive the call.
    g_selected.assign(ids, ids + count);
    return TRUE;
}

// Only the highest class present is selected, and only if there are at least two classes: {0, 1,
// 1, 0, 2, 2} picks entries 4 and 5, ids 260 and 261. With one class, no sets or a failed query,
// the select call is not made at all.
TEST(Parallel80Pool, PerformanceCoresAreChosenOnlyAcrossClasses) {
    struct Row {
        std::vector<uint8_t> classes;
        bool query_fails;
        std::vector<ULONG> selected; // empty: nothing selected
    } const rows[] = {
        {{0, 0, 0, 0}, false, {}},
        {{}, false, {}},
        {{0, 1}, true, {}},
        {{0, 1, 1, 0, 2, 2}, false, {260, 261}},
        {{1, 0, 1, 0}, false, {256, 258}},
    };
    const CpuSetCalls calls{&fake_throttling_off, &fake_cpu_sets, &fake_select};
    for (const Row& row : rows) {
        g_classes = row.classes;
        g_query_fails = row.query_fails;
        g_throttling_calls = g_select_calls = 0;
        g_selected.clear();
        prefer_performance_cores(calls);
        // Throttling is switched off once in every row, even when the query fails or nothing is
        // selected.
        EXPECT_EQ(g_throttling_calls, 1);
        EXPECT_EQ(g_select_calls, row.selected.empty() ? 0 : 1) << row.classes.size();
        EXPECT_EQ(g_selected, row.selected);
    }
    // At most 256 ids are passed on.
    g_classes.assign(300, 1);
    // One entry of a lower class makes two classes, so a selection happens; 299 entries then
    // qualify and 256 are passed on.
    g_classes[0] = 0;
    g_query_fails = false;
    prefer_performance_cores(calls);
    EXPECT_EQ(g_selected.size(), 256u);
}

// The helpers field is 1 or 0 for whether there are any, so three helpers print as 1. The jobs of
// 4 and 1 chunks make 5; with helpers only the one-chunk job is serial, without them both are.
TEST(Parallel80Pool, StatisticsLineSaysWhetherThereAreHelpers) {
    for (int helpers : {0, 3}) {
        Parallel80Pool& pool = pool_with(helpers);
        std::atomic<uint64_t> sum{0};
        pool.run_chunks(&add_index, &sum, 4);
        pool.run_chunks(&add_index, &sum, 1);
        g_log.clear();
        print_parallel80_line(pool, 16384);
        // Read from the pool because how many chunks the helpers catch varies from run to run.
        const std::string helper_chunks = std::to_string(pool.stats().helper_chunks.load());
        EXPECT_EQ(g_log, std::vector<std::string>{
                             "parallel80: helpers " + std::string(helpers ? "1" : "0") +
                             ", skin calls 16384, jobs 2, chunks 5, helper chunks " +
                             helper_chunks + ", serial jobs " + (helpers ? "1" : "2")});
    }
}

} // namespace
} // namespace nx::nvn::replay
