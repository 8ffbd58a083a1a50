/*
 * Drives a helper pool with seeded random jobs and checks that no chunk is lost, repeated or run
 * late. Each round may first post a background job, then runs a synchronous one whose chunks bump
 * per-index counters in a Hits, and afterwards both sets of counters are read back. Now and then
 * the stack the finished call used is overlaid with a known pattern to catch late writes. At the
 * end the pool's own statistics are compared, as differences from their starting values, with
 * totals kept by the loop. The first failed check ends the run, its text going back in the report.
 */
#include "tests/nx/skin/pool_stress.h"

#include <atomic>
#include <cstdio>
#include <random>

#include <immintrin.h>

namespace nx::nvn::replay::test {

namespace {

constexpr uint32_t kMaxChunks = 64;

// One job's tally, shared by the threads that run its chunks. The poster sets count before
// posting, and chunks only read it.
struct Hits {
    std::atomic<uint32_t> runs[kMaxChunks];
    uint32_t count = 0;
    // Written by a chunk that was handed an index at or past count.
    std::atomic<uint32_t> out_of_range{0};
};

// The chunk body given to the pool. The atomic add keeps repeats visible: a chunk run twice leaves
// 2, not a lost update that still reads 1. A bad index is counted apart so that it never writes
// past the array.
void count_hit(void* arg, uint32_t index) {
    Hits& hits = *static_cast<Hits*>(arg);
    if (index >= hits.count) {
        hits.out_of_range.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    hits.runs[index].fetch_add(1, std::memory_order_relaxed);
}

// Call this only while no chunk can still run against hits, since count is a plain field. It
// clears all 64 counters, not just the first count, so a job of 10 after one of 64 starts with
// nothing left over.
void reset(Hits& hits, uint32_t count) {
    hits.count = count;
    hits.out_of_range.store(0, std::memory_order_relaxed);
    for (auto& r : hits.runs) r.store(0, std::memory_order_relaxed);
}

// The first index not run exactly once, or count when all were.
uint32_t first_bad(const Hits& hits) {
    // An out-of-range chunk has no counter to point at, so it is reported as index 0. That cannot
    // pass for success, because the counts drawn here are at least 1 and success returns count.
    if (hits.out_of_range.load(std::memory_order_acquire) != 0) return 0;
    for (uint32_t i = 0; i < hits.count; ++i)
        if (hits.runs[i].load(std::memory_order_acquire) != 1) return i;
    return hits.count;
}

constexpr uint64_t kCanary = 0x5ca1ab1e0ddba11ull;
constexpr size_t kGuardWords = 256;

// Called right after run_chunks returned, from the same frame, so that its
// own frame lies over where the job record was. A helper still touching the
// record would land in the canary: give it a moment to do so, then look.
__attribute__((noinline)) bool stack_stays_untouched() {
    // 256 words of 8 bytes cover 2048 bytes of stack. Without volatile the compiler could assume
    // the values just stored are still there and drop the comparison.
    volatile uint64_t guard[kGuardWords];
    for (size_t i = 0; i < kGuardWords; ++i) guard[i] = kCanary;
    for (int i = 0; i < 2000; ++i) _mm_pause();
    for (size_t i = 0; i < kGuardWords; ++i)
        if (guard[i] != kCanary) return false;
    return true;
}

// Kept out of line so that its frame, and the deeper ones of run_chunks, are gone on return and
// the next call from the same caller lands on that stack.
__attribute__((noinline)) void run_job(Parallel80Pool& pool, Hits& hits) {
    pool.run_chunks(&count_hit, &hits, hits.count);
}

std::string describe(const char* what, uint64_t job, uint32_t index) {
    char text[160];
    std::snprintf(text, sizeof text, "%s: job %llu, chunk %u", what,
                  static_cast<unsigned long long>(job), index);
    return text;
}

} // namespace

StressReport run_pool_stress(Parallel80Pool& pool, uint32_t jobs, uint32_t seed) {
    StressReport report;
    std::mt19937 random(seed);
    std::uniform_int_distribution<uint32_t> chunk_count(1, kMaxChunks);
    // Both bounds are included, so a draw of 0 comes up about once in 16 rounds.
    std::uniform_int_distribution<uint32_t> one_in(0, 15);
    const Parallel80Stats& stats = pool.stats();
    // The counters may already hold earlier use of the pool, so only growth from here on is
    // compared.
    const uint64_t jobs_before = stats.jobs.load();
    const uint64_t chunks_before = stats.chunks.load();
    const uint64_t helper_chunks_before = stats.helper_chunks.load();
    const uint64_t serial_before = stats.serial_jobs.load();
    const bool helpers = pool.helper_count() > 0;
    uint64_t expected_serial = 0;

    Hits hits;
    // The background job's data outlives its post until the next post or
    // run finishes it.
    static Hits background;
    bool background_pending = false;
    // Returns true when nothing is pending or the pending job passed, and false with the failure
    // filled in. The in-flight test comes first, because counters read while chunks still run
    // could look wrong for a job that is merely unfinished.
    auto check_background = [&](uint64_t job) {
        if (!background_pending) return true;
        if (pool.background_in_flight()) {
            report.failure = describe("background job still in flight after a run", job, 0);
            return false;
        }
        const uint32_t bad = first_bad(background);
        if (bad != background.count) {
            report.failure = describe("background chunk not run exactly once", job, bad);
            return false;
        }
        background_pending = false;
        return true;
    };

    for (uint64_t job = 0; job < jobs; ++job) {
        if (one_in(random) == 0) {
            if (!check_background(job)) return report;
            reset(background, chunk_count(random));
            pool.post_background_job(&count_hit, &background, background.count);
            ++report.background_jobs;
            report.background_chunks += background.count;
            background_pending = true;
            // With no helper to hand the work to, the post itself must have run every chunk, so
            // the tally is read at once instead of after the next run.
            if (!helpers && first_bad(background) != background.count) {
                report.failure = describe("background job without helpers did not run", job, 0);
                return report;
            }
        }
        reset(hits, chunk_count(random));
        // A one-chunk job is expected to count as serial even when helpers exist, and without
        // helpers each synchronous job is.
        if (hits.count == 1 || !helpers) ++expected_serial;
        run_job(pool, hits);
        // This must directly follow run_job, since any other call in between would reuse the stack
        // under test. It runs on jobs 0, 64, 128 and so on, which limits the time spent in its
        // pause loop.
        if (job % 64 == 0 && !stack_stays_untouched()) {
            report.failure = describe("a finished job record's stack was written", job, 0);
            return report;
        }
        ++report.jobs;
        report.chunks += hits.count;
        const uint32_t bad = first_bad(hits);
        if (bad != hits.count) {
            report.failure = describe("chunk not run exactly once", job, bad);
            return report;
        }
        if (!check_background(job)) return report;
    }
    pool.finish_background_job();
    if (!check_background(jobs)) return report;

    // Background jobs count only when they went to helpers.
    const uint64_t counted_jobs = report.jobs + (helpers ? report.background_jobs : 0);
    // For example, runs of 1, 10 and 20 chunks plus a background job of 5 should give 4 jobs, 36
    // chunks and 1 serial job with helpers, but 3 jobs, 31 chunks and 3 serial jobs without.
    const uint64_t counted_chunks = report.chunks + (helpers ? report.background_chunks : 0);
    const uint64_t jobs_delta = stats.jobs.load() - jobs_before;
    const uint64_t chunks_delta = stats.chunks.load() - chunks_before;
    const uint64_t helper_delta = stats.helper_chunks.load() - helper_chunks_before;
    const uint64_t serial_delta = stats.serial_jobs.load() - serial_before;
    char text[256];
    // How many chunks the helpers win depends on timing, so their share only has an upper bound,
    // except that it must be 0 when there are none.
    if (jobs_delta != counted_jobs || chunks_delta != counted_chunks ||
        serial_delta != expected_serial || helper_delta > chunks_delta ||
        (!helpers && helper_delta != 0)) {
        std::snprintf(text, sizeof text,
                      "counters: jobs %llu (want %llu), chunks %llu (want %llu), serial %llu "
                      "(want %llu), helper chunks %llu",
                      static_cast<unsigned long long>(jobs_delta),
                      static_cast<unsigned long long>(counted_jobs),
                      static_cast<unsigned long long>(chunks_delta),
                      static_cast<unsigned long long>(counted_chunks),
                      static_cast<unsigned long long>(serial_delta),
                      static_cast<unsigned long long>(expected_serial),
                      static_cast<unsigned long long>(helper_delta));
        report.failure = text;
    }
    return report;
}

} // namespace nx::nvn::replay::test
