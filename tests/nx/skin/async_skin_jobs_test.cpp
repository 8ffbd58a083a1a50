// The asynchronous skin jobs over the host-memory upload ring: the refusals
// in their order, the budget's edges, what a job's range entry holds, the
// joins and their counts, the idle pool's reuse and trimming, and the
// workers on real threads (their count, the two computations agreeing, a
// failed run repaired, a job queued just before the program ends, the
// capture of kept words shared with a spinning worker).
#include "nx/core/os.h"
#include "nx/core/process_exit.h"
#include "nx/skin/async_skin_submit.h"
#include "nx/skin/async_skin_workers.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/write_back.h"
#include "tests/nx/skin/async_job_stress.h"
#include "tests/nx/skin/range_host.h"
#include "tests/nx/skin/skin_tables.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <immintrin.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace nx::nvn::replay {
namespace {

using nx::test::SkinTable;

alignas(4096) uint8_t g_guest[1 << 20];

uint8_t* destination_at(uint64_t offset) {
    return g_guest + offset;
}

struct Skin {
    SkinTable table;
    uint8_t* destination = nullptr;
    uint64_t size = 0;
};

class AsyncSkinJobs : public ::testing::Test {
protected:
    void SetUp() override {
        host.install();
        set_async_cpu_skin_for_testing(true);
        reset_compute_ranges();
        begin_skin_dispatch();
    }
    void TearDown() override {
        reset_compute_ranges();
        set_async_cpu_skin_for_testing(false);
        host.uninstall();
    }

    // A table whose prior contents sit in guest memory at the destination,
    // followed by `tail` bytes of a pattern.
    Skin make(bool tangents, uint32_t n, uint64_t offset, uint32_t seed, uint64_t tail = 0) {
        Skin s;
        s.table = nx::test::make_skin_table(tangents, n, 9, seed, false);
        s.destination = destination_at(offset);
        s.size = s.table.prior.size() + tail;
        std::memcpy(s.destination, s.table.prior.data(), s.table.prior.size());
        for (uint64_t k = 0; k < tail; ++k)
            s.destination[s.table.prior.size() + k] = static_cast<uint8_t>(0x40 + k);
        return s;
    }

    bool submit(Skin& s, ShadowRecord existing = nullptr, const uint8_t* palette = nullptr,
                uint64_t palette_size = 0) {
        const SkinTable& t = s.table;
        if (!palette) {
            palette = reinterpret_cast<const uint8_t*>(t.palette.data());
            palette_size = t.palette.size() * sizeof(PaletteMatrix);
        }
        return submit_async_skin_job(s.destination, s.size, t.src.data(), t.src.size(),
                                     reinterpret_cast<uintptr_t>(t.src.data()), palette,
                                     palette_size, t.n, t.m(), t.tangents, existing);
    }

    static const uint8_t* copy_of(const Skin& s) {
        const ShadowRecord r = find_shadow_at(s.destination);
        return r ? r->second.copy.host : nullptr;
    }

    nx::test::HostRanges host;
};

TEST(AsyncSkinSwitch, OnlyExactlyOneTurnsThePathOn) {
    EXPECT_TRUE(parse_async_cpu_skin(std::string("1")));
    for (const char* v : {"1 ", "11", "true", "0", "", " 1"})
        EXPECT_FALSE(parse_async_cpu_skin(std::string(v))) << '"' << v << '"';
    EXPECT_FALSE(parse_async_cpu_skin(std::nullopt));
}

TEST(AsyncSkinSwitch, WorkerCountIsOneCharacterOrTwo) {
    EXPECT_EQ(parse_async_skin_worker_count(std::string("0")), 0u);
    EXPECT_EQ(parse_async_skin_worker_count(std::string("1")), 1u);
    EXPECT_EQ(parse_async_skin_worker_count(std::string("2")), 2u);
    for (const char* v : {"3", "02", " 1", "", "1 "})
        EXPECT_EQ(parse_async_skin_worker_count(std::string(v)), 2u) << '"' << v << '"';
    EXPECT_EQ(parse_async_skin_worker_count(std::nullopt), 2u);
}

TEST_F(AsyncSkinJobs, RefusalsCountInTheirOrder) {
    Skin s = make(true, 128, 0x1000, 1);
    const AsyncSkinStatistics before = async_skin_statistics();

    set_async_cpu_skin_for_testing(false);
    EXPECT_FALSE(submit(s));
    set_async_cpu_skin_for_testing(true);
    // The mark wins over everything after it.
    note_uniform_substitution_mark();
    EXPECT_FALSE(submit(s, reinterpret_cast<ShadowRecord>(1)));
    begin_skin_dispatch();
    ShadowRecord record = nullptr;
    uint8_t* other = destination_at(0x80000);
    ASSERT_TRUE(claim_destination_range(other, 64, record));
    open_destination_shadow(other, 64, record);
    EXPECT_FALSE(submit(s, find_shadow_at(other)));
    Skin small = make(true, 127, 0x20000, 2);
    EXPECT_FALSE(submit(small));
    EXPECT_EQ(find_shadow_at(small.destination), nullptr);

    const AsyncSkinStatistics& after = async_skin_statistics();
    EXPECT_EQ(after.world_fallback - before.world_fallback, 1u);
    EXPECT_EQ(after.existing_fallback - before.existing_fallback, 1u);
    EXPECT_EQ(after.small_fallback - before.small_fallback, 1u);
    EXPECT_EQ(after.accepted, before.accepted);
    EXPECT_EQ(find_shadow_at(s.destination), nullptr);
    EXPECT_TRUE(pending_async_skin_jobs().empty());

    ASSERT_TRUE(submit(s)); // 128 vertices pass
    EXPECT_EQ(async_skin_statistics().accepted - before.accepted, 1u);
}

TEST_F(AsyncSkinJobs, TheBudgetTakesAChargeThatFillsItExactly) {
    Skin s = make(false, 128, 0x1000, 3);
    const uint64_t fixed = s.table.src.size() + 64 * uint64_t{s.table.m()} + 17 * 128;
    // A palette binding larger than its matrices: the charge counts it all.
    std::vector<uint8_t> palette(kAsyncSkinInFlightBudget - fixed + 1);
    std::memcpy(palette.data(), s.table.palette.data(), s.table.palette.size() * 64);
    const uint64_t before = async_skin_statistics().budget_fallback;
    EXPECT_FALSE(submit(s, nullptr, palette.data(), palette.size()));
    EXPECT_EQ(async_skin_statistics().budget_fallback - before, 1u);
    ASSERT_TRUE(submit(s, nullptr, palette.data(), palette.size() - 1));
    EXPECT_EQ(async_skin_in_flight_bytes(), kAsyncSkinInFlightBudget);
    join_pending_skin_jobs(AsyncSkinJoinReason::submit);
    EXPECT_EQ(async_skin_in_flight_bytes(), 0u);

    // With jobs in flight, what is left is the limit.
    Skin a = make(false, 128, 0x10000, 4), b = make(false, 128, 0x20000, 5);
    const uint64_t charge = a.table.palette.size() * 64 + fixed;
    async_skin_in_flight_bytes() = kAsyncSkinInFlightBudget - charge + 1;
    EXPECT_FALSE(submit(a));
    async_skin_in_flight_bytes() = kAsyncSkinInFlightBudget - charge;
    EXPECT_TRUE(submit(b));
    EXPECT_EQ(async_skin_statistics().budget_fallback - before, 2u);
}

TEST_F(AsyncSkinJobs, AJobsEntryHoldsTheSkinTheTailAndZeros) {
    for (const bool tangents : {false, true}) {
        SCOPED_TRACE(tangents ? "tangents" : "plain");
        reset_compute_ranges();
        // Not a multiple of four: the words of the last vertices are taken
        // one by one.
        Skin s = make(tangents, 301, 0x1000, 6, 40);
        const std::vector<uint8_t> expected = nx::test::reference_output(s.table, 0);
        std::vector<uint8_t> guest(s.destination, s.destination + s.size);
        ASSERT_TRUE(submit(s));
        const ShadowRecord r = find_shadow_at(s.destination);
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(r->second.job);
        // VORELIN_PARALLEL107 decides, as for every destination shadow.
        EXPECT_EQ(r->second.snapshot != nullptr, parallel107_mode() != 1);
        EXPECT_EQ(r->second.job->snapshot, r->second.snapshot);
        ASSERT_EQ(pending_async_skin_jobs().size(), 1u);
        EXPECT_EQ(pending_async_skin_jobs()[0], r->second.job);
        // The ring's memory is not zero before (0xCD): the job wrote them.
        join_shadow_job(r->second, AsyncSkinJoinReason::read);
        const uint8_t* copy = r->second.copy.host;
        EXPECT_EQ(std::memcmp(copy, expected.data(), expected.size()), 0);
        EXPECT_EQ(std::memcmp(copy + expected.size(), guest.data() + expected.size(), 40), 0);
        for (uint64_t k = s.size; k < r->second.capacity; ++k) ASSERT_EQ(copy[k], 0) << k;
        // Guest memory is untouched until the write-back.
        EXPECT_EQ(std::memcmp(s.destination, guest.data(), s.size), 0);
        EXPECT_EQ(r->second.cpu_written, expected.size());
    }
}

TEST_F(AsyncSkinJobs, JoinsCountWaitsOnlyForJobsNotDone) {
    Skin s = make(true, 200, 0x1000, 7);
    ASSERT_TRUE(submit(s));
    const AsyncSkinJobRef job = find_shadow_at(s.destination)->second.job;
    const AsyncSkinStatistics before = async_skin_statistics();
    // The process's workers may have it already; wait for it out of sight
    // of the counters.
    while (job->done.load() == 0) async_skin_wait_word(job->done, 0);
    join_async_skin_job(job, AsyncSkinJoinReason::provenance);
    const AsyncSkinStatistics& after = async_skin_statistics();
    EXPECT_EQ(after.joined - before.joined, 1u);
    const uint32_t k = static_cast<uint32_t>(AsyncSkinJoinReason::provenance);
    EXPECT_EQ(after.join_waits[k], before.join_waits[k]);
    EXPECT_EQ(after.worker_ns - before.worker_ns, job->worker_ns);
    EXPECT_TRUE(job->retired);
    EXPECT_FALSE(job->source);

    // A second join and an empty handle count nothing.
    const AsyncSkinStatistics once = async_skin_statistics();
    join_async_skin_job(job, AsyncSkinJoinReason::read);
    join_async_skin_job(nullptr, AsyncSkinJoinReason::read);
    EXPECT_EQ(std::memcmp(&once, &async_skin_statistics(), sizeof once), 0);
}

TEST_F(AsyncSkinJobs, EveryJoinReasonIsCountedUnderItsWord) {
    set_async_skin_join_seam([](AsyncSkinJob& job) {
        job.succeeded = 1;
        job.done.store(1, std::memory_order_release);
    });
    for (uint32_t k = 0; k < kAsyncSkinJoinReasons; ++k) {
        const AsyncSkinJobRef job = std::make_shared<AsyncSkinJob>();
        const uint64_t waits = async_skin_statistics().join_waits[k];
        join_async_skin_job(job, static_cast<AsyncSkinJoinReason>(k));
        EXPECT_EQ(async_skin_statistics().join_waits[k] - waits, 1u) << k;
    }
    set_async_skin_join_seam(nullptr);
    const std::vector<std::string> lines = async_skin_statistics_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("Async CPU skin reuse: source-hits ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("Async CPU skin jobs: accepted ", 0), 0u);
    EXPECT_NE(lines[2].find(" read "), std::string::npos);
    const char* order[] = {"read", "write", "provenance", "seal", "erase", "submit", "reset"};
    size_t at = 0;
    for (const char* word : order) {
        at = lines[2].find(std::string(" ") + word + " ", at);
        ASSERT_NE(at, std::string::npos) << word;
    }
}

TEST_F(AsyncSkinJobs, AnInvalidRefusalIsReusedByTheNextJobOfItsShape) {
    Skin s = make(false, 160, 0x1000, 8);
    std::vector<PaletteMatrix> bad = s.table.palette;
    bad[3].rows[1][2] = 3e9f; // past the value bound
    const AsyncSkinStatistics before = async_skin_statistics();
    EXPECT_FALSE(submit(s, nullptr, reinterpret_cast<const uint8_t*>(bad.data()),
                        bad.size() * sizeof(PaletteMatrix)));
    EXPECT_EQ(async_skin_statistics().invalid_fallback - before.invalid_fallback, 1u);
    EXPECT_EQ(find_shadow_at(s.destination), nullptr);
    EXPECT_TRUE(pending_async_skin_jobs().empty());
    const uint64_t reused = async_skin_statistics().job_reused;
    const uint64_t fresh = async_skin_statistics().job_new;
    ASSERT_TRUE(submit(s));
    EXPECT_EQ(async_skin_statistics().job_reused - reused, 1u);
    EXPECT_EQ(async_skin_statistics().job_new, fresh);
}

// The reused job still holds the palette of the job before it: its own,
// converted, replaces every matrix.
TEST_F(AsyncSkinJobs, AReusedJobHoldsItsOwnConvertedPalette) {
    Skin a = make(true, 192, 0x1000, 21), b = make(true, 192, 0x40000, 22);
    ASSERT_NE(std::memcmp(a.table.palette.data(), b.table.palette.data(),
                          b.table.palette.size() * sizeof(PaletteMatrix)),
              0);
    ASSERT_TRUE(submit(a));
    const std::weak_ptr<AsyncSkinJob> first = find_shadow_at(a.destination)->second.job;
    join_pending_skin_jobs(AsyncSkinJoinReason::submit);
    reset_compute_ranges();
    // The worker lets go of it just after its done.
    while (first.use_count() > 1) Sleep(0);
    const uint64_t reused = async_skin_statistics().job_reused;
    ASSERT_TRUE(submit(b));
    EXPECT_EQ(async_skin_statistics().job_reused - reused, 1u);
    const ShadowRecord r = find_shadow_at(b.destination);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->second.job, first.lock());
    join_shadow_job(r->second, AsyncSkinJoinReason::read);
    const std::vector<SkinMatrix> expected = nx::test::converted_palette(b.table);
    ASSERT_EQ(r->second.job->palette.size(), expected.size());
    EXPECT_EQ(std::memcmp(r->second.job->palette.data(), expected.data(),
                          expected.size() * sizeof(SkinMatrix)),
              0);
    const std::vector<uint8_t> output = nx::test::reference_output(b.table, 0);
    EXPECT_EQ(std::memcmp(r->second.copy.host, output.data(), output.size()), 0);
}

TEST_F(AsyncSkinJobs, WriteBackStoresTheJobsOutput) {
    Skin s = make(true, 512, 0x1000, 9);
    const std::vector<uint8_t> expected = nx::test::reference_output(s.table, 0);
    ASSERT_TRUE(submit(s));
    WriteBackRegions regions;
    collect_write_back_regions(regions); // joins with seal
    EXPECT_TRUE(pending_async_skin_jobs().empty());
    write_back_regions(regions);
    EXPECT_EQ(std::memcmp(s.destination, expected.data(), expected.size()), 0);
}

// Run with VORELIN_ASYNC_CPU_SKIN_WORKERS=0.
TEST_F(AsyncSkinJobs, WithoutWorkersAJobRunsAtSubmission) {
    Skin s = make(false, 256, 0x1000, 10);
    const std::vector<uint8_t> expected = nx::test::reference_output(s.table, 0);
    const AsyncSkinStatistics before = async_skin_statistics();
    ASSERT_TRUE(submit(s));
    EXPECT_EQ(async_skin_worker_count(), 0u);
    EXPECT_EQ(async_skin_statistics().queue_repairs - before.queue_repairs, 1u);
    const AsyncSkinJobRef job = find_shadow_at(s.destination)->second.job;
    EXPECT_EQ(job->done.load(), 1u);
    EXPECT_EQ(std::memcmp(copy_of(s), expected.data(), expected.size()), 0);
    join_pending_skin_jobs(AsyncSkinJoinReason::submit);
    const AsyncSkinStatistics& after = async_skin_statistics();
    EXPECT_EQ(after.joined - before.joined, 1u);
    const uint32_t k = static_cast<uint32_t>(AsyncSkinJoinReason::submit);
    EXPECT_EQ(after.join_waits[k], before.join_waits[k]);
    EXPECT_EQ(after.worker_repairs, before.worker_repairs);
}

VkCommandBuffer command_buffer() {
    return reinterpret_cast<VkCommandBuffer>(uintptr_t{0x4000});
}

// Every place that reads, overwrites, composes or writes back a range joins
// its job with its own reason: a job no worker has, which the join that
// sleeps on it finishes, in an entry (and pending) of its own.
TEST_F(AsyncSkinJobs, EveryJoinPointJoinsWithItsReason) {
    using R = AsyncSkinJoinReason;
    uint8_t* a = destination_at(0x40000);
    struct Point {
        const char* name;
        R reason;
        void (*run)(uint8_t* a);
    };
    const Point points[] = {
        {"cpu_readable_bytes", R::read, [](uint8_t* a) { cpu_readable_bytes(a + 16, 32); }},
        {"bind_range_for_gpu", R::read,
         [](uint8_t* a) {
             UploadAllocation out;
             bind_range_for_gpu(command_buffer(), a, 64, 64, 16, out, false);
         }},
        {"claim_destination_range", R::write,
         [](uint8_t* a) {
             ShadowRecord record = nullptr;
             claim_destination_range(a, 256, record);
         }},
        {"note_buffer_update", R::write, [](uint8_t* a) { note_buffer_update(a + 8, 4); }},
        {"note_graphics_storage_write", R::write,
         [](uint8_t* a) { note_graphics_storage_write(a, 16); }},
        {"resolve_range_for_graphics", R::write,
         [](uint8_t* a) { resolve_range_for_graphics(command_buffer(), a, 64, 64); }},
        {"settled_range_bytes", R::provenance, [](uint8_t* a) { settled_range_bytes(a, 16); }},
        {"collect_write_back_regions", R::seal,
         [](uint8_t*) {
             WriteBackRegions regions;
             collect_write_back_regions(regions);
         }},
        {"compose_on_gpu", R::erase,
         [](uint8_t* a) {
             // Across the entry's end: composed from it and guest bytes.
             UploadAllocation out;
             bind_range_for_gpu(command_buffer(), a + 200, 100, 100, 16, out, false);
         }},
        {"join_async_jobs_at_submit", R::submit, [](uint8_t*) { join_async_jobs_at_submit(); }},
        {"reset_compute_ranges", R::reset, [](uint8_t*) { reset_compute_ranges(); }},
    };
    set_async_skin_join_seam([](AsyncSkinJob& job) {
        job.succeeded = 1;
        job.done.store(1, std::memory_order_release);
    });
    for (const Point& p : points) {
        SCOPED_TRACE(p.name);
        reset_compute_ranges();
        ShadowRecord record = nullptr;
        ASSERT_TRUE(claim_destination_range(a, 256, record));
        ASSERT_NE(open_destination_shadow(a, 256, record), nullptr);
        const AsyncSkinJobRef job = std::make_shared<AsyncSkinJob>();
        find_shadow_at(a)->second.job = job;
        pending_async_skin_jobs().push_back(job);
        const AsyncSkinStatistics before = async_skin_statistics();
        p.run(a);
        const AsyncSkinStatistics& after = async_skin_statistics();
        for (uint32_t k = 0; k < kAsyncSkinJoinReasons; ++k)
            EXPECT_EQ(after.join_waits[k] - before.join_waits[k],
                      k == static_cast<uint32_t>(p.reason) ? 1u : 0u)
                << async_skin_join_word(static_cast<AsyncSkinJoinReason>(k));
        EXPECT_TRUE(job->retired);
    }
    set_async_skin_join_seam(nullptr);
}

// A job only the pool holds, with vectors of these capacities.
AsyncSkinJobRef idle_job(uint32_t vertices, uint64_t palette_bytes) {
    AsyncSkinJobRef job = acquire_async_skin_job(vertices, 1, false);
    job->vertex_count = vertices;
    job->palette_count = 1;
    job->palette_bytes.reserve(palette_bytes);
    job->retired = 1;
    job->done.store(1);
    release_async_skin_job(job);
    return job;
}

TEST_F(AsyncSkinJobs, ThePoolIsTrimmedOnlyPastItsBoundAndKeepsHeldJobs) {
    {
        // Held alone past the bound, a job makes the trim drop every other;
        // let go, it goes itself.
        const AsyncSkinJobRef held = idle_job(999, kAsyncSkinPoolBudget);
        trim_async_skin_job_pool();
    }
    trim_async_skin_job_pool();
    const uint64_t base = async_skin_job_pool_bytes();
    ASSERT_EQ(base, 0u);
    AsyncSkinJobRef filler = idle_job(1001, kAsyncSkinPoolBudget - base - kAsyncSkinJobFixedBytes);
    ASSERT_EQ(async_skin_job_pool_bytes(), kAsyncSkinPoolBudget);
    const uint64_t evicted = async_skin_statistics().job_evicted;
    filler.reset();
    trim_async_skin_job_pool();
    EXPECT_EQ(async_skin_statistics().job_evicted, evicted);
    EXPECT_EQ(async_skin_job_pool_bytes(), kAsyncSkinPoolBudget);

    // Over the bound, but the big job is still held (as by its entry).
    AsyncSkinJobRef held = idle_job(1002, 4096);
    AsyncSkinJobRef big = idle_job(1003, 1u << 20);
    trim_async_skin_job_pool();
    EXPECT_LE(async_skin_job_pool_bytes(), kAsyncSkinPoolBudget);
    EXPECT_GT(async_skin_statistics().job_evicted, evicted);
    EXPECT_EQ(held.use_count(), 2); // still filed
    EXPECT_EQ(big.use_count(), 2);
}

// The two computations of a worker, and the replay thread's repair, agree
// with the reference bytes over the same prior contents.
TEST(AsyncSkinCompute, SnapshotAndPreservedWordsWriteTheSameBytes) {
    for (const bool tangents : {false, true}) {
        SkinTable t = nx::test::make_skin_table(tangents, 700, 11, 12);
        const std::vector<uint8_t> expected = nx::test::reference_output(t, 0);
        auto job = [&](bool snapshot) {
            AsyncSkinJobRef made = std::make_shared<AsyncSkinJob>();
            AsyncSkinJob& j = *made;
            j.palette_bytes.assign(reinterpret_cast<const uint8_t*>(t.palette.data()),
                                   reinterpret_cast<const uint8_t*>(t.palette.data()) +
                                       t.palette.size() * 64);
            j.palette = nx::test::converted_palette(t);
            j.vertex_count = t.n;
            j.palette_count = t.m();
            j.tangent_layout = tangents;
            j.source = get_skin_source_version(reinterpret_cast<uintptr_t>(t.src.data()),
                                               t.src.data(), t.src.size(), t.n, t.m(), tangents,
                                               false, SkinPalette{j.palette.data(), t.m()});
            EXPECT_TRUE(j.source);
            if (snapshot)
                j.snapshot = std::make_shared<const RangeSnapshot>(t.prior.begin(), t.prior.end());
            else
                j.preserved_words = test::reference_preserved_words(t.prior.data(), t.n, tangents);
            return made;
        };
        for (const bool snapshot : {false, true}) {
            SCOPED_TRACE(snapshot ? "snapshot" : "preserved words");
            const AsyncSkinJobRef made = job(snapshot);
            AsyncSkinJob& j = *made;
            std::vector<uint8_t> out(t.prior.size(), 0x5c);
            j.destination = out.data();
            uint64_t canonical = 7;
            EXPECT_TRUE(compute_async_skin_job(j, canonical));
            EXPECT_EQ(canonical, 0u);
            EXPECT_EQ(out, expected);
            std::vector<uint8_t> inline_out(t.prior.size(), 0x3a);
            j.destination = inline_out.data();
            run_async_skin_job_inline(j);
            EXPECT_TRUE(j.succeeded);
            EXPECT_EQ(inline_out, expected);
        }
    }
}

// The process's workers as the environment makes them, in a child per
// setting (the switch is read once).
TEST(AsyncSkinWorkersChild, DISABLED_CountAsTheSwitchSays) {
    const char* want = std::getenv("ASYNC_SKIN_EXPECTED_WORKERS");
    ASSERT_NE(want, nullptr);
    ensure_async_skin_workers();
    EXPECT_EQ(async_skin_worker_count(), static_cast<uint32_t>(std::atoi(want)));
}

TEST(AsyncSkinWorkersProcess, TheSwitchGivesTheWorkers) {
    struct Case {
        const wchar_t* value; // null: unset
        const wchar_t* count;
    };
    for (const Case c :
         {Case{L"0", L"0"}, Case{L"1", L"1"}, Case{nullptr, L"2"}, Case{L"02", L"2"}}) {
        nx::test::ChildOptions options;
        options.output = nx::test::ChildOutput::capture;
        options.environment = {{L"ASYNC_SKIN_EXPECTED_WORKERS", c.count},
                               {L"VORELIN_ASYNC_CPU_SKIN_WORKERS", c.value ? c.value : L""}};
        const nx::test::ChildResult r = nx::test::run_this_test(
            L"AsyncSkinWorkersChild.DISABLED_CountAsTheSwitchSays", options);
        EXPECT_EQ(r.exit_code, 0u) << r.output;
    }
}

// One job through a pool of the test's own, its run made to fail by a
// canonical count the source does not have.
TEST(AsyncSkinWorkers, AFailedRunIsRepairedAtItsJoin) {
    AsyncSkinWorkers pool;
    start_async_skin_workers(pool, 1);
    ASSERT_EQ(pool.workers.size(), 1u);
    SkinTable t = nx::test::make_skin_table(false, 256, 5, 13);
    const std::vector<uint8_t> expected = nx::test::reference_output(t, 0);
    std::vector<uint8_t> out(t.prior.size(), 0);
    AsyncSkinJobRef job = std::make_shared<AsyncSkinJob>();
    job->palette_bytes.assign(reinterpret_cast<const uint8_t*>(t.palette.data()),
                              reinterpret_cast<const uint8_t*>(t.palette.data()) + t.m() * 64);
    job->palette = nx::test::converted_palette(t);
    job->vertex_count = t.n;
    job->palette_count = t.m();
    job->source = get_skin_source_version(reinterpret_cast<uintptr_t>(t.src.data()), t.src.data(),
                                          t.src.size(), t.n, t.m(), false, false,
                                          SkinPalette{job->palette.data(), t.m()});
    ASSERT_TRUE(job->source);
    job->snapshot = std::make_shared<const RangeSnapshot>(t.prior.begin(), t.prior.end());
    job->destination = out.data();
    // The copy's zeros past the output are the worker's, failed run or not.
    std::vector<uint8_t> slack(100, 0xcd), zeroed(100, 0);
    zeroed.back() = 0xcd;
    job->zeros = slack.data();
    job->zero_count = 99;
    job->expected_canonical_count = 1;
    const uint64_t repairs = async_skin_statistics().worker_repairs;
    ASSERT_TRUE(enqueue_async_skin_job(pool, job));
    join_async_skin_job(job, AsyncSkinJoinReason::read);
    EXPECT_EQ(async_skin_statistics().worker_repairs - repairs, 1u);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(slack, zeroed);
    stop_async_skin_workers(pool);
    EXPECT_TRUE(pool.workers.empty());
    // Stopped at the program's end: the replay thread computes later jobs.
    job->done.store(0);
    EXPECT_FALSE(enqueue_async_skin_job(pool, job));
    AsyncSkinWorkers none;
    EXPECT_FALSE(enqueue_async_skin_job(none, job));
}

// Many jobs on two workers: the stop drains the queue, every job ran once.
TEST(AsyncSkinWorkers, AStopDrainsTheQueue) {
    AsyncSkinWorkers pool;
    start_async_skin_workers(pool, 2);
    static std::atomic<uint32_t> runs{0};
    runs = 0;
    set_async_skin_worker_seam([](const AsyncSkinJob&) { runs.fetch_add(1); });
    std::vector<AsyncSkinJobRef> jobs;
    for (int k = 0; k < 200; ++k) {
        AsyncSkinJobRef job = std::make_shared<AsyncSkinJob>();
        job->source = std::make_shared<SkinSourceVersion>();
        job->destination = reinterpret_cast<uint8_t*>(&job->worker_ns); // no vertex is written
        ASSERT_TRUE(enqueue_async_skin_job(pool, job));
        jobs.push_back(job);
    }
    stop_async_skin_workers(pool);
    set_async_skin_worker_seam(nullptr);
    EXPECT_EQ(runs.load(), 200u);
    for (const AsyncSkinJobRef& job : jobs) {
        EXPECT_EQ(job->done.load(), 1u);
        EXPECT_EQ(job->succeeded, 1u);
        EXPECT_EQ(job.use_count(), 1);
    }
}

// The spin an idle worker allows itself, from the pool's last idle spans
// (us): past the gaps of jobs that come steadily close together, a
// descheduled poster or a frame's end among them included; only the short
// spin where the jobs come a frame apart or have stopped, or where a frame's
// end would waste more of each spin than the posts it takes are worth.
TEST(AsyncSkinWorkers, TheSpinFollowsTheIdleSpans) {
    constexpr uint64_t shortest = kAsyncSkinShortestSpinNs;
    constexpr uint64_t most = ~uint64_t{0} / 1000;
    struct Case {
        std::array<uint64_t, kAsyncSkinIdleSpans> spans_us;
        uint64_t spin_ns;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, shortest},         // a new pool
        {{20, 30, 25, 10, 20, 30, 25, 10}, shortest}, // jobs within a submission
        {{50, 50, 50, 50, 50, 50, 50, 50}, shortest},
        {{20, 30, 1'200, 10, 20, 30, 1'200, 10}, shortest},    // and submissions 1.2 ms apart
        {{300, 350, 320, 310, 330, 340, 300, 310}, 525'000},   // a job a submission
        {{600, 700, 650, 720, 640, 610, 700, 690}, 1'080'000}, // the same, asleep
        {{300, 16'000, 320, 310, 330, 340, 300, 310}, 510'000},
        {{300, 300, 300, 5'100, 300, 300, 300, 5'100}, 450'000},      // 4 submissions a frame
        {{700, 700, 14'700, 700, 700, 14'700, 700, 700}, shortest},   // 3 a frame
        {{24, 47, 1'400, 2'300, 100, 1'400, 2'300, 1'400}, shortest}, // two workers
        {{1'300, 1'300, 1'300, 1'300, 1'300, 1'300, 1'300, 1'300}, shortest},
        {{700, 700, 700, 700, 700, 700, 700, 700}, 1'050'000},
        {{900, 900, 900, 900, 900, 900, 900, 900}, shortest},
        {{16'600, 16'700, 16'650, 16'500, 16'600, 16'700, 16'650, 16'500}, shortest},
        {{6'900, 6'800, 6'950, 6'850, 6'900, 6'800, 6'950, 6'850}, shortest},
        {{16'000, 20'000, 300, 300, 16'000, 20'000, 16'000, 20'000}, shortest}, // stopped
        {{most, most, most, most, most, most, most, most}, shortest},
        {{12'297'829'382'473'701, 500, 500, 500, 500, 500, 500, 500}, 750'000},
    };
    for (const Case& c : cases) {
        std::array<uint64_t, kAsyncSkinIdleSpans> spans;
        for (size_t k = 0; k < spans.size(); ++k) spans[k] = c.spans_us[k] * 1000;
        const uint64_t spin = async_skin_spin_ns_for_spans(spans);
        EXPECT_EQ(spin, c.spin_ns) << c.spans_us[0] << ' ' << c.spans_us[1] << ' ' << c.spans_us[2]
                                   << ' ' << c.spans_us[3] << ' ' << c.spans_us[7];
        EXPECT_LE(spin, kAsyncSkinLongestSpinNs);
    }
}

// Jobs posted close together find the worker spinning and are taken on its
// claim, without a wake; posts around the end of its spin and one after it
// fell asleep still reach it.
TEST(AsyncSkinWorkers, APostReachesASpinningOrSleepingWorker) {
    AsyncSkinWorkers pool;
    start_async_skin_workers(pool, 1);
    ASSERT_EQ(pool.workers.size(), 1u);
    const auto wait_us = [](uint64_t us) {
        const uint64_t until = nx::os::monotonic_ns() + us * 1000;
        while (nx::os::monotonic_ns() < until) _mm_pause();
    };
    // Done within two seconds, without sleeping on the job's word.
    const auto ran = [&](uint64_t delay_us) {
        AsyncSkinJobRef job = std::make_shared<AsyncSkinJob>();
        job->source = std::make_shared<SkinSourceVersion>();
        job->destination = reinterpret_cast<uint8_t*>(&job->worker_ns); // no vertex is written
        wait_us(delay_us);
        if (!enqueue_async_skin_job(pool, job)) return false;
        const uint64_t until = nx::os::monotonic_ns() + 2'000'000'000;
        while (job->done.load() == 0)
            if (nx::os::monotonic_ns() > until) return false;
        return true;
    };
    // A worker that finished a job spins a while before it sleeps, so a post
    // soon after finds it awake. A loaded machine may take the worker off its
    // core for every one of the first posts, so posts go on, up to 5,000,
    // until one has found it spinning; a worker that never spins fails.
    for (int k = 0; k < 50 || (pool.posts_without_wake.load() == 0 && k < 5000); ++k)
        ASSERT_TRUE(ran(20)) << k;
    EXPECT_GT(pool.posts_without_wake.load(), 0u);
    Sleep(20); // past any spin: asleep
    ASSERT_TRUE(ran(0));
    uint32_t seed = 98;
    for (int k = 0; k < 300; ++k) {
        seed = seed * 1664525u + 1013904223u;
        ASSERT_TRUE(ran((seed >> 8) % 1200)) << k;
    }
    stop_async_skin_workers(pool);
}

// Previous vertices whose every 4-byte word differs, and the words a job
// keeps of them.
std::vector<uint8_t> distinct_words(uint32_t n, bool tangents) {
    std::vector<uint8_t> bytes(uint64_t{n} * (tangents ? 48 : 32));
    for (uint64_t k = 0; k < bytes.size() / 4; ++k) {
        const uint32_t word = static_cast<uint32_t>(k * 2654435761u + 1);
        std::memcpy(bytes.data() + 4 * k, &word, 4);
    }
    return bytes;
}

std::vector<PreservedWord> kept_words(const std::vector<uint8_t>& previous, uint32_t n,
                                      bool tangents) {
    return test::reference_preserved_words(previous.data(), n, tangents);
}

bool spin_until(const std::function<bool()>& ready, uint64_t ms) {
    const uint64_t until = nx::os::monotonic_ns() + ms * 1'000'000;
    while (!ready())
        if (nx::os::monotonic_ns() > until) return false;
    return true;
}

// Runs a job of no vertices through the pool: its worker then spins a while,
// once back from the job's end (its wake of the job's waiters), which a
// caller that sees done would otherwise race.
void run_empty_job(AsyncSkinWorkers& pool) {
    AsyncSkinJobRef job = std::make_shared<AsyncSkinJob>();
    job->source = std::make_shared<SkinSourceVersion>();
    job->destination = reinterpret_cast<uint8_t*>(&job->worker_ns); // no vertex is written
    ASSERT_TRUE(enqueue_async_skin_job(pool, job));
    while (job->done.load() == 0) _mm_pause();
    spin_until([&] { return pool.spinning.load() != 0; }, 100);
}

// Once the jobs stop, the worker sleeps, also after a run of jobs close
// together that it took spinning.
TEST(AsyncSkinWorkers, AWorkerSleepsOnceTheJobsStop) {
    AsyncSkinWorkers pool;
    start_async_skin_workers(pool, 1);
    ASSERT_EQ(pool.workers.size(), 1u);
    for (int k = 0; k < 20; ++k) run_empty_job(pool);
    EXPECT_GT(pool.posts_without_wake.load(), 0u);
    // The spin ends within 2 ms; the bound is only against a hang, with room
    // for a loaded machine that leaves the worker unscheduled a while.
    EXPECT_TRUE(spin_until([&] { return pool.spinning.load() == 0; }, 20000));
    stop_async_skin_workers(pool);
}

enum class Helper { none, first, all };
std::atomic<Helper> g_helper{Helper::none};

// The poster's call: waits for the worker to copy one chunk or all of them
// before it takes any itself.
void wait_for_helper(AsyncSkinWorkers& pool, bool worker, uint64_t claim) {
    if (worker) return;
    const uint32_t chunks = static_cast<uint32_t>(claim >> 16) & 0xffff;
    const uint32_t want = g_helper.load() == Helper::all ? chunks : 1;
    spin_until([&] { return pool.capture_helped.load() >= want; }, 200);
}

// The words come out the same whoever copies which chunk: none shared, the
// worker taking the first chunk, the worker taking them all, on both sides
// of the chunk edges.
TEST(AsyncSkinCapture, WordsCapturedWithHelpAreTheWordsAlone) {
    AsyncSkinWorkers pool;
    start_async_skin_workers(pool, 1);
    ASSERT_EQ(pool.workers.size(), 1u);
    constexpr uint32_t C = kAsyncSkinCaptureChunk;
    set_async_skin_capture_seam(&wait_for_helper);
    for (const bool tangents : {false, true})
        for (const uint32_t n :
             {1u, 5u, C - 1, C, C + 1, 2 * C - 1, 2 * C, 2 * C + 1, 3 * C + 3, 20000u})
            for (const Helper helper : {Helper::none, Helper::first, Helper::all}) {
                SCOPED_TRACE(std::to_string(n) + (tangents ? " tangent" : " plain") + " helper " +
                             std::to_string(static_cast<int>(helper)));
                const std::vector<uint8_t> previous = distinct_words(n, tangents);
                std::vector<PreservedWord> expected = kept_words(previous, n, tangents);
                expected.emplace_back(0x5a5a5a5a, 0xa5a5a5a5); // past the end: untouched
                const uint64_t chunks = (n + C - 1) / C;
                const uint64_t want = helper == Helper::none || chunks < 2 ? 0
                                      : helper == Helper::all              ? chunks
                                                                           : 1;
                g_helper = helper;
                // A worker that was not spinning at the call helps with
                // nothing: again until the case is as asked.
                uint64_t helped = 0;
                for (int attempt = 0; attempt < 50; ++attempt) {
                    std::vector<PreservedWord> words(n + 1, {0x5a5a5a5a, 0xa5a5a5a5});
                    run_empty_job(pool);
                    const uint64_t before = pool.capture_chunks_helped;
                    capture_async_skin_preserved_words(helper == Helper::none ? nullptr : &pool,
                                                       previous.data(), words.data(), n, tangents);
                    ASSERT_EQ(words, expected);
                    helped = pool.capture_chunks_helped - before;
                    if (helped >= want) break;
                }
                EXPECT_GE(helped, want);
                if (helper == Helper::all) {
                    EXPECT_EQ(helped, want);
                }
            }
    set_async_skin_capture_seam(nullptr);
    stop_async_skin_workers(pool);
}

// 0: no worker has looked yet; 1: the worker holds a claim of the first
// task; 2: let go; 3: it looked again (the second task's claim); 4: done.
std::atomic<int> g_late_phase{0};
std::atomic<uint64_t> g_late_claim{0};
// The test's, so that the poster does not tell the tasks apart by the
// worker's store, which may land between its claim and its seam.
std::atomic<int> g_late_task{0};

void hold_a_late_worker(AsyncSkinWorkers&, bool worker, uint64_t claim) {
    if (worker) {
        const int phase = g_late_phase.load();
        if (phase == 0) {
            g_late_claim = claim; // one worker: nothing else stores it
            g_late_phase = 1;
            while (g_late_phase.load() == 1) _mm_pause();
        } else if (phase == 2) {
            g_late_phase = 3;
            while (g_late_phase.load() == 3) _mm_pause();
        }
        return;
    }
    // The first task: the poster gives the worker its time to arrive and
    // then copies everything itself; the second: the held worker goes on
    // with the first task's claim before the poster takes a chunk.
    if (g_late_task.load() == 1) {
        spin_until([] { return g_late_phase.load() == 1; }, 100);
    } else if (g_late_phase.load() == 1) {
        g_late_phase = 2;
        spin_until([] { return g_late_phase.load() == 3; }, 2000);
    }
}

// A worker that read the claim of a task now over, even with the next task
// of as many chunks not yet started, takes no chunk and writes no word.
TEST(AsyncSkinCapture, AWorkerThatSeesATaskLateCopiesNothing) {
    AsyncSkinWorkers pool;
    start_async_skin_workers(pool, 1);
    ASSERT_EQ(pool.workers.size(), 1u);
    constexpr uint32_t n = 4 * kAsyncSkinCaptureChunk;
    const std::vector<uint8_t> first = distinct_words(n, true);
    std::vector<uint8_t> second = first;
    std::reverse(second.begin(), second.end());
    std::vector<PreservedWord> words(n);
    g_late_phase = 0;
    g_late_claim = 0;
    g_late_task = 1;
    set_async_skin_capture_seam(&hold_a_late_worker);
    for (int attempt = 0; attempt < 50 && g_late_phase.load() == 0; ++attempt) {
        run_empty_job(pool);
        capture_async_skin_preserved_words(&pool, first.data(), words.data(), n, true);
    }
    ASSERT_EQ(g_late_phase.load(), 1) << "the worker never came to help";
    ASSERT_EQ(words, kept_words(first, n, true));
    const uint64_t helped = pool.capture_chunks_helped;
    EXPECT_EQ(helped, 0u); // the held worker was not waited for
    // The first task's list: a late copy would land here.
    const std::vector<PreservedWord> poison(n, {1, 2});
    words = poison;
    // Of as many chunks as the second, none taken yet: only the generation
    // tells the two tasks' claims apart.
    const uint64_t claim = g_late_claim.load();
    EXPECT_EQ(claim >> 16 & 0xffff, 4u);
    EXPECT_EQ(claim & 0xffff, 0u);
    std::vector<PreservedWord> second_words(n);
    g_late_task = 2;
    capture_async_skin_preserved_words(&pool, second.data(), second_words.data(), n, true);
    EXPECT_EQ(g_late_phase.load(), 3) << "the worker did not look again";
    g_late_phase = 4;
    set_async_skin_capture_seam(nullptr);
    stop_async_skin_workers(pool);
    EXPECT_EQ(second_words, kept_words(second, n, true));
    EXPECT_EQ(pool.capture_chunks_helped, helped);
    EXPECT_EQ(words, poison);
}

// A worker asleep is neither woken for the capture nor waited for; no pool,
// or one without workers, leaves it all to the caller.
std::atomic<uint32_t> g_capture_looks[2];

void count_capture_looks(AsyncSkinWorkers&, bool worker, uint64_t) {
    g_capture_looks[worker ? 1 : 0].fetch_add(1);
}

TEST(AsyncSkinCapture, ACaptureNeverWaitsForASleepingWorker) {
    AsyncSkinWorkers pool, none;
    start_async_skin_workers(pool, 1);
    ASSERT_EQ(pool.workers.size(), 1u);
    constexpr uint32_t n = 20000;
    const std::vector<uint8_t> previous = distinct_words(n, true);
    run_empty_job(pool);
    Sleep(20); // past any spin: asleep
    g_capture_looks[0] = g_capture_looks[1] = 0;
    set_async_skin_capture_seam(&count_capture_looks);
    for (AsyncSkinWorkers* p : {&pool, &none, static_cast<AsyncSkinWorkers*>(nullptr)}) {
        std::vector<PreservedWord> words(n);
        capture_async_skin_preserved_words(p, previous.data(), words.data(), n, true);
        EXPECT_EQ(words, kept_words(previous, n, true));
    }
    Sleep(5); // a worker woken by the capture would look by now
    set_async_skin_capture_seam(nullptr);
    EXPECT_EQ(g_capture_looks[0].load(), 0u); // nothing was shared
    EXPECT_EQ(g_capture_looks[1].load(), 0u);
    EXPECT_EQ(pool.capture_chunks_helped, 0u);
    stop_async_skin_workers(pool);
}

TEST(AsyncSkinStress, TenThousandSubmissionsOnTwoWorkers) {
    AsyncSkinWorkers pool;
    start_async_skin_workers(pool, 2);
    ASSERT_EQ(pool.workers.size(), 2u);
    const test::AsyncJobStressReport r = test::run_async_job_stress(pool, 10000, 98);
    stop_async_skin_workers(pool);
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.rounds, 10000u);
    EXPECT_EQ(r.joined, r.jobs);
    EXPECT_GT(r.single_joins, 0u);
}

// A job queued just before the program ends: the worker is held back until
// the end has begun, and its bytes land in memory the parent reads.
TEST(AsyncSkinWorkersChild, DISABLED_AJobQueuedAtTheEndIsComputed) {
    const char* name = std::getenv("ASYNC_SKIN_SHARED_NAME");
    ASSERT_NE(name, nullptr);
    SkinTable t = nx::test::make_skin_table(true, 2000, 7, 14);
    HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
    ASSERT_NE(mapping, nullptr);
    auto* out = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(out, nullptr);
    ensure_async_skin_workers();
    ASSERT_EQ(async_skin_worker_count(), 1u);
    set_async_skin_worker_seam([](const AsyncSkinJob&) {
        while (!nx::exit_started()) Sleep(1);
    });
    static AsyncSkinJobRef job = std::make_shared<AsyncSkinJob>();
    job->palette = nx::test::converted_palette(t);
    job->vertex_count = t.n;
    job->palette_count = t.m();
    job->tangent_layout = 1;
    job->source = get_skin_source_version(reinterpret_cast<uintptr_t>(t.src.data()), t.src.data(),
                                          t.src.size(), t.n, t.m(), true, false,
                                          SkinPalette{job->palette.data(), t.m()});
    ASSERT_TRUE(job->source);
    job->snapshot = std::make_shared<const RangeSnapshot>(t.prior.begin(), t.prior.end());
    job->destination = out;
    ASSERT_TRUE(enqueue_async_skin_job(job));
    nx::finish_process(0);
}

TEST(AsyncSkinWorkersProcess, AJobQueuedAtTheEndIsComputed) {
    const std::string name = "vorelin-async-skin-" + std::to_string(GetCurrentProcessId());
    SkinTable t = nx::test::make_skin_table(true, 2000, 7, 14);
    const std::vector<uint8_t> expected = nx::test::reference_output(t, 0);
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(expected.size()), name.c_str());
    ASSERT_NE(mapping, nullptr);
    auto* view = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    std::memset(view, 0, expected.size());
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    options.environment = {{L"ASYNC_SKIN_SHARED_NAME", std::wstring(name.begin(), name.end())},
                           {L"VORELIN_ASYNC_CPU_SKIN_WORKERS", L"1"}};
    const nx::test::ChildResult r = nx::test::run_this_test(
        L"AsyncSkinWorkersChild.DISABLED_AJobQueuedAtTheEndIsComputed", options);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_EQ(std::memcmp(view, expected.data(), expected.size()), 0);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
}

} // namespace
} // namespace nx::nvn::replay
