/*
 * Stresses the skin job workers with random batches and compares their output with bytes computed
 * beforehand. A round captures preserved words through the pool, queues up to eight jobs through
 * the pending list, joins some singly and then all together, and checks flags, output and the
 * bytes behind it. The run ends after the first round that records a failure. The seed fixes which
 * jobs and joins are drawn, but not how the threads interleave.
 */
#include "tests/nx/skin/async_job_stress.h"

#include "tests/nx/skin/skin_tables.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace nx::nvn::replay::test {

namespace {

// One input table with its converted palette and the exact output bytes expected from it. Jobs of
// many rounds share it, so it must not change once built.
struct Shape {
    nx::test::SkinTable table;
    std::vector<SkinMatrix> palette;
    std::vector<uint8_t> expected;
};

// Shared by the workers. Relaxed order is enough, since it has only to hand out different numbers.
std::atomic<uint32_t> g_seam_counter{0};

// Now and then a worker lets the others run first, so that joins meet jobs
// in every state.
void shuffle_workers(const AsyncSkinJob&) {
    // The multiplication wraps and scatters successive counts over the top four bits, so about 3
    // calls in 16 yield. Count 0 gives 0 and yields; count 1 gives 9 and does not.
    const uint32_t k = g_seam_counter.fetch_add(1, std::memory_order_relaxed) * 2654435761u;
    if ((k >> 28) < 3) std::this_thread::yield();
}

std::string describe(uint64_t round, uint32_t job, const char* what) {
    return "round " + std::to_string(round) + " job " + std::to_string(job) + ": " + what;
}

} // namespace

AsyncJobStressReport run_async_job_stress(AsyncSkinWorkers& pool, uint64_t rounds, uint32_t seed) {
    AsyncJobStressReport report;
    std::mt19937 rng(seed);
    std::vector<Shape> shapes;
    for (const bool tangents : {false, true})
        for (const uint32_t n : {128u, 301u}) {
            Shape s;
            s.table = nx::test::make_skin_table(tangents, n, 6, seed + n, false);
            s.palette = nx::test::converted_palette(s.table);
            s.expected = nx::test::reference_output(s.table, 0);
            shapes.push_back(std::move(s));
        }
    std::array<std::vector<uint8_t>, 8> destinations;
    // Three chunks, the last short, in each layout, and their words.
    struct Capture {
        nx::test::SkinTable table;
        std::vector<PreservedWord> expected, words;
    };
    std::vector<Capture> captures;
    for (const bool tangents : {false, true}) {
        Capture c;
        c.table = nx::test::make_skin_table(tangents, 2 * kAsyncSkinCaptureChunk + 52, 6, seed + 7,
                                            false);
        c.expected = reference_preserved_words(c.table.prior.data(), c.table.n, tangents);
        captures.push_back(std::move(c));
    }
    // The largest output is 301 vertices of 48 bytes, 14448 in all. The 64 spare bytes behind it
    // show a write past the end.
    for (auto& d : destinations) d.resize(301 * 48 + 64);

    // Installed before the first job is queued and removed after the last collective join.
    set_async_skin_worker_seam(&shuffle_workers);
    AsyncSkinStatistics& stats = async_skin_statistics();
    // These counters run on across calls, so the report uses differences from here.
    const uint64_t joined_before = stats.joined;
    const uint64_t helped_before = pool.capture_chunks_helped;
    for (uint64_t round = 0; round < rounds && report.failure.empty(); ++round) {
        // The last round's joins just ended: a worker spins now and then.
        Capture& c = captures[round % 2];
        // Filled with values the capture should replace, so a skipped word cannot pass by keeping
        // the right result from an earlier round.
        c.words.assign(c.table.n, {0xdead, 0xbeef});
        capture_async_skin_preserved_words(&pool, c.table.prior.data(), c.words.data(), c.table.n,
                                           c.table.tangents);
        if (c.words != c.expected) report.failure = describe(round, 0, "captured words differ");
        report.captures += 1;
        // From 1 to 8 jobs, one for each destination at most, so no two jobs of a round write to
        // the same buffer.
        const uint32_t count = 1 + rng() % 8;
        std::vector<const Shape*> used;
        std::vector<AsyncSkinJobRef>& pending = pending_async_skin_jobs();
        for (uint32_t k = 0; k < count; ++k) {
            const Shape& s = shapes[rng() % shapes.size()];
            const nx::test::SkinTable& t = s.table;
            AsyncSkinJobRef job = acquire_async_skin_job(t.n, t.m(), t.tangents);
            // Job objects are reused, and a leftover done flag could let a join return before the
            // new work has run.
            if (job->done.load() || job->retired || job->source)
                report.failure = describe(round, k, "a reused job was not reset");
            job->palette_bytes.assign(reinterpret_cast<const uint8_t*>(t.palette.data()),
                                      reinterpret_cast<const uint8_t*>(t.palette.data()) +
                                          t.palette.size() * sizeof(PaletteMatrix));
            job->palette = s.palette;
            job->vertex_count = t.n;
            job->palette_count = t.m();
            job->tangent_layout = t.tangents;
            // The source is given the job's own copy of the palette, so that copy has to be filled
            // first.
            job->source = get_skin_source_version(
                reinterpret_cast<uintptr_t>(t.src.data()), t.src.data(), t.src.size(), t.n, t.m(),
                t.tangents, false, SkinPalette{job->palette.data(), t.m()});
            if (!job->source) {
                report.failure = describe(round, k, "no source version");
                break;
            }
            uint8_t* out = destinations[k].data();
            // The fill must come before the job is queued, because a worker may start writing at
            // once.
            std::memset(out, 0xee, destinations[k].size());
            job->destination = out;
            // A job can get the previous words from a full copy of the old output or from words
            // already extracted; both must give the same result.
            if (rng() % 2) {
                job->snapshot =
                    std::make_shared<const RangeSnapshot>(t.prior.begin(), t.prior.end());
            } else {
                const std::vector<PreservedWord> kept =
                    reference_preserved_words(t.prior.data(), t.n, t.tangents);
                // A reused job may hold a longer list from a larger table, so it is grown when
                // needed but not shrunk, and just the first n entries count.
                if (job->preserved_words.size() < t.n) job->preserved_words.resize(t.n);
                std::copy(kept.begin(), kept.end(), job->preserved_words.begin());
            }
            // One job in 16 is made to fail on its worker: the join repairs it.
            job->expected_canonical_count = rng() % 16 == 0 ? 1 : 0;
            pending.push_back(job);
            used.push_back(&s);
            // When the pool does not take the job, it runs on this thread. The release store
            // publishes the output before done can be seen as set.
            if (!enqueue_async_skin_job(pool, job)) {
                run_async_skin_job_inline(*job);
                job->done.store(1, std::memory_order_release);
            }
            report.jobs += 1;
        }
        // Single joins of random jobs, some twice, before the collective one.
        const uint32_t singles = rng() % (count + 2);
        for (uint32_t j = 0; j < singles && !pending.empty(); ++j) {
            const AsyncSkinJobRef& job = pending[rng() % pending.size()];
            join_async_skin_job(job, static_cast<AsyncSkinJoinReason>(rng() % 7));
            report.single_joins += 1;
        }
        // The copies keep the jobs alive once the collective join has emptied the list. The checks
        // below need held[k], used[k] and destinations[k] to belong together, which relies on the
        // list being empty when the round began.
        const std::vector<AsyncSkinJobRef> held = pending;
        static const AsyncSkinJoinReason kCollective[] = {
            AsyncSkinJoinReason::seal, AsyncSkinJoinReason::submit, AsyncSkinJoinReason::reset};
        join_pending_skin_jobs(kCollective[rng() % 3]);
        if (!pending.empty()) report.failure = describe(round, 0, "pending jobs left");
        for (uint32_t k = 0; k < held.size() && report.failure.empty(); ++k) {
            const AsyncSkinJob& job = *held[k];
            // The flags are checked first, so the output is not compared while a worker might
            // still be writing it.
            if (!job.retired || !job.released || !job.done.load())
                report.failure = describe(round, k, "not retired, released and done");
            else if (std::memcmp(destinations[k].data(), used[k]->expected.data(),
                                 used[k]->expected.size()) != 0)
                report.failure = describe(round, k, "the output differs from the reference");
            else if (destinations[k][used[k]->expected.size()] != 0xee)
                report.failure = describe(round, k, "written past the output");
        }
        report.rounds += 1;
    }
    set_async_skin_worker_seam(nullptr);
    report.joined = stats.joined - joined_before;
    report.chunks_helped = pool.capture_chunks_helped - helped_before;
    // A job joined several times must count once: three jobs with four single joins still add 3.
    if (report.failure.empty() && report.joined != report.jobs)
        report.failure = "joined " + std::to_string(report.joined) + " of " +
                         std::to_string(report.jobs) + " jobs";
    return report;
}

// The plain loop that the pool's capture is measured against. A vertex takes 32 bytes, or 48 with
// tangents, and keeps the word at byte 28 and, with tangents, the one at byte 44; otherwise the
// second word is 0. With tangents, vertex 2 is read at bytes 124 and 140.
std::vector<PreservedWord> reference_preserved_words(const uint8_t* previous, uint32_t n,
                                                     bool tangents) {
    std::vector<PreservedWord> words;
    const uint64_t stride = tangents ? 48 : 32;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t a = 0, b = 0;
        std::memcpy(&a, previous + i * stride + 28, 4);
        if (tangents) std::memcpy(&b, previous + i * stride + 44, 4);
        words.emplace_back(a, b);
    }
    return words;
}

} // namespace nx::nvn::replay::test
