/*
 * Skins vertices in jobs that a worker runs and another thread joins, so a result can be awaited
 * late or, if the run failed, made again on the spot. A job comes from acquire_async_skin_job, is
 * filled by the caller, run by finish_async_skin_job_on_worker, joined and then released into a
 * pool grouped by shape. The done word is the handover between the threads: the worker stores it
 * after its results, and the join waits on it. The pool, pending list and counters are plain
 * statics without a lock, so their users must not run at the same time.
 */
#include "nx/skin/async_skin_job.h"

#include "nx/skin/repeat_joints.h"
#include "nx/skin/skin_kernels.h"
#include "nx/skin/skin_reference.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace nx::nvn::replay {

namespace {

// Indexed by the number of an AsyncSkinJoinReason, so the order must follow that enum.
const char* const kJoinWords[kAsyncSkinJoinReasons] = {"read",  "write",  "provenance", "seal",
                                                       "erase", "submit", "reset"};

// Called by a join that is about to wait, before it does; null when nothing is set.
AsyncSkinJoinSeam g_join_seam = nullptr;

using JobPool = std::unordered_map<AsyncSkinShapeKey, std::vector<AsyncSkinJobRef>>;

JobPool& job_pool() {
    static JobPool pool;
    return pool;
}

uint64_t steady_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Done, retired and held by the pool alone: nothing can still write it.
bool reusable(const AsyncSkinJobRef& job) {
    // The acquire load pairs with the worker's release store, and a count of 1 is the pool's own
    // reference.
    return job.use_count() == 1 && job->retired && job->done.load(std::memory_order_acquire);
}

uint32_t output_stride(const AsyncSkinJob& job) {
    return job.tangent_layout ? 48 : 32;
}

void store_word(uint8_t* at, uint32_t word) {
    std::memcpy(at, &word, 4);
}

uint32_t load_word(const uint8_t* at) {
    uint32_t word;
    std::memcpy(&word, at, 4);
    return word;
}

// The w words the output keeps, where every run of the job reads them: in
// the destination itself.
void place_kept_words(AsyncSkinJob& job) {
    const uint32_t stride = output_stride(job);
    const uint8_t* prior = job.snapshot ? job.snapshot->data() : nullptr;
    for (uint32_t i = 0; i < job.vertex_count; ++i) {
        uint8_t* out = job.destination + uint64_t{i} * stride;
        const uint64_t at = uint64_t{i} * stride;
        // With no snapshot, preserved_words must hold an entry for each vertex. With tangents the
        // stride is 48, so vertex 2 starts at byte 96 and its kept words lie at 124 and 140.
        store_word(out + 28, prior ? load_word(prior + at + 28) : job.preserved_words[i].first);
        if (job.tangent_layout)
            store_word(out + 44,
                       prior ? load_word(prior + at + 44) : job.preserved_words[i].second);
    }
}

} // namespace

const char* async_skin_join_word(AsyncSkinJoinReason reason) {
    const uint32_t k = static_cast<uint32_t>(reason);
    return k < kAsyncSkinJoinReasons ? kJoinWords[k] : "unknown";
}

AsyncSkinStatistics& async_skin_statistics() {
    static AsyncSkinStatistics statistics;
    return statistics;
}

uint64_t async_skin_job_bytes(const AsyncSkinJob& job) {
    // Capacity rather than size, because a pooled job keeps the memory of its vectors. The source
    // and snapshot are not counted; release drops the job's hold on them.
    return job.palette_bytes.capacity() +
           job.preserved_words.capacity() * sizeof(job.preserved_words[0]) +
           job.palette.capacity() * sizeof(SkinMatrix) + kAsyncSkinJobFixedBytes;
}

// The caller must set the job's counts and tangent_layout to the values asked for here, because
// release files the job under those fields. A reused job still has its old vector contents, which
// have to be overwritten.
AsyncSkinJobRef acquire_async_skin_job(uint32_t vertex_count, uint32_t palette_count,
                                       bool tangents) {
    AsyncSkinStatistics& s = async_skin_statistics();
    std::vector<AsyncSkinJobRef>& list =
        job_pool()[async_skin_shape_key(palette_count, vertex_count, tangents)];
    for (size_t k = list.size(); k-- > 0;) {
        if (!reusable(list[k])) continue;
        AsyncSkinJobRef job = std::move(list[k]);
        // The last entry fills the gap, so nothing shifts: taking index 1 of 4 moves index 3
        // there.
        if (k + 1 != list.size()) list[k] = std::move(list.back());
        list.pop_back();
        job->done.store(0, std::memory_order_relaxed);
        job->succeeded = 0;
        job->retired = 0;
        job->released = 0;
        job->expected_canonical_count = 0;
        job->worker_ns = 0;
        s.job_reused += 1;
        return job;
    }
    s.job_new += 1;
    return std::make_shared<AsyncSkinJob>();
}

void release_async_skin_job(const AsyncSkinJobRef& job) {
    // Releasing twice would put two references in the pool, and neither would count as reusable
    // while both are there.
    if (!job || job->released) return;
    job->source.reset();
    job->snapshot.reset();
    // The job must be joined by now, as a worker still running would need these pointers.
    job->destination = nullptr;
    job->zeros = nullptr;
    job->zero_count = 0;
    job->released = 1;
    job_pool()[async_skin_shape_key(job->palette_count, job->vertex_count, job->tangent_layout)]
        .push_back(job);
}

size_t async_skin_job_pool_count() {
    size_t n = 0;
    for (const auto& [key, list] : job_pool()) n += list.size();
    return n;
}

uint64_t async_skin_job_pool_bytes() {
    uint64_t total = 0;
    for (const auto& [key, list] : job_pool())
        for (const AsyncSkinJobRef& job : list) total += async_skin_job_bytes(*job);
    return total;
}

void trim_async_skin_job_pool() {
    uint64_t total = async_skin_job_pool_bytes();
    if (total <= kAsyncSkinPoolBudget) return;
    AsyncSkinStatistics& s = async_skin_statistics();
    JobPool& pool = job_pool();
    for (auto it = pool.begin(); it != pool.end() && total > kAsyncSkinPoolBudget;) {
        std::vector<AsyncSkinJobRef>& list = it->second;
        for (size_t k = 0; k < list.size() && total > kAsyncSkinPoolBudget;) {
            // Jobs still in use are passed over, so the total can stay above the budget. Shapes
            // are visited in map order, not by age.
            if (!reusable(list[k])) {
                ++k;
                continue;
            }
            // The size is taken off before the erase, which destroys the job. k then stays put,
            // because the next entry has moved into its place.
            total -= async_skin_job_bytes(*list[k]);
            list.erase(list.begin() + static_cast<ptrdiff_t>(k));
            s.job_evicted += 1;
        }
        it = list.empty() ? pool.erase(it) : std::next(it);
    }
}

// Makes a failed run good from the source and palette_bytes, so it must run before the join lets
// go of the source.
void run_async_skin_job_inline(AsyncSkinJob& job) {
    place_kept_words(job);
    const SkinSourceVersion& source = *job.source;
    skin_vertices_scalar(
        source.bytes.data(), reinterpret_cast<const PaletteMatrix*>(job.palette_bytes.data()),
        job.destination, job.vertex_count, job.palette_count, job.tangent_layout, source.joints);
    // The reference arithmetic carries the canonical NaN through; the GPU
    // this copies writes its own pattern there instead.
    const uint32_t stride = output_stride(job);
    const uint32_t lane = job.tangent_layout ? 32 : 0;
    for (uint32_t i = 0; i < job.vertex_count; ++i) {
        if (i >= source.canonical_flags.size() || !source.canonical_flags[i]) continue;
        uint8_t* out = job.destination + uint64_t{i} * stride + lane;
        // Three words only, so the kept w survives: vertex 1 with tangents gets bytes 80 to 91,
        // and the word at 92 stays.
        for (uint32_t k = 0; k < 3; ++k) store_word(out + 4 * k, kSkinCanonicalOutputBits);
    }
    job.succeeded = 1;
}

bool compute_async_skin_job(AsyncSkinJob& job, uint64_t& canonical) {
    canonical = 0;
    int32_t code = 0;
    uint32_t index = 0, joints[4] = {};
    const SkinPalette palette{job.palette.data(), job.palette_count};
    const void* src = job.source->bytes.data();
    const bool accept = job.accept_canonical_nan != 0;
    // With a snapshot the prior contents come from there, and the destination needs no kept words
    // placed first.
    if (job.snapshot) {
        return job.tangent_layout
                   ? skin_vertices_with_tangents(src, palette, job.destination,
                                                 job.snapshot->data(), job.vertex_count, accept,
                                                 &code, &index, joints, &canonical)
                   : skin_vertices_plain(src, palette, job.destination, job.snapshot->data(),
                                         job.vertex_count, accept, &code, &index, joints,
                                         &canonical);
    }
    // The standard kernel reads a vertex's kept w words from the prior
    // contents just before it stores that vertex, so the destination holding
    // them serves as its own prior contents. The repeat-joint form gives the
    // same bits and is not asked for.
    place_kept_words(job);
    return job.tangent_layout
               ? skin_kernel_with_tangents(src, palette, job.destination, job.destination,
                                           job.vertex_count, accept, &code, &index, joints,
                                           &canonical)
               : skin_kernel_plain(src, palette, job.destination, job.destination, job.vertex_count,
                                   accept, &code, &index, joints, &canonical);
}

void finish_async_skin_job_on_worker(AsyncSkinJob& job) {
    // First and outside the run's time: a run that fails or throws still
    // leaves them, and its repair at the join writes the vertices only. A
    // job given no copy (none past its end) has no pointer to pass.
    if (job.zero_count != 0) std::memset(job.zeros, 0, job.zero_count);
    const uint64_t start = steady_ns();
    bool ok = false;
    try {
        uint64_t canonical = 0;
        // A count of canonical vertices other than expected fails the run even if the kernel
        // succeeded: 3 found for 2 expected sends the job to the repair.
        ok = compute_async_skin_job(job, canonical) && canonical == job.expected_canonical_count;
    } catch (...) {
        // An exception must end here, or done would never be set and the join would wait for ever.
        ok = false;
    }
    job.worker_ns = steady_ns() - start;
    job.succeeded = ok ? 1 : 0;
    // The release store makes the results and the fields above visible to a thread that loads 1
    // with acquire. The wake has to follow it, or a waiter could find 0 again and go back to
    // sleep.
    job.done.store(1, std::memory_order_release);
    async_skin_wake_all(job.done);
}

void join_async_skin_job(const AsyncSkinJobRef& handle, AsyncSkinJoinReason reason) {
    // A second join does nothing, so the statistics count each run once.
    if (!handle || handle->retired) return;
    AsyncSkinJob& job = *handle;
    AsyncSkinStatistics& s = async_skin_statistics();
    if (job.done.load(std::memory_order_acquire) == 0) {
        const uint64_t start = steady_ns();
        if (g_join_seam) g_join_seam(job);
        while (job.done.load(std::memory_order_acquire) == 0) async_skin_wait_word(job.done, 0);
        const uint32_t k = static_cast<uint32_t>(reason);
        s.join_waits[k] += 1;
        s.join_wait_ns[k] += steady_ns() - start;
    }
    if (!job.succeeded) {
        run_async_skin_job_inline(job);
        s.worker_repairs += 1;
    }
    job.retired = 1;
    s.joined += 1;
    s.worker_ns += job.worker_ns;
    // Kept until here for the repair; dropping them lets the source go when no one else holds it.
    job.source.reset();
    job.snapshot.reset();
}

void set_async_skin_join_seam(AsyncSkinJoinSeam seam) {
    g_join_seam = seam;
}

std::vector<AsyncSkinJobRef>& pending_async_skin_jobs() {
    static std::vector<AsyncSkinJobRef> pending;
    return pending;
}

uint64_t& async_skin_in_flight_bytes() {
    static uint64_t bytes = 0;
    return bytes;
}

void join_pending_skin_jobs(AsyncSkinJoinReason reason) {
    std::vector<AsyncSkinJobRef>& pending = pending_async_skin_jobs();
    for (const AsyncSkinJobRef& job : pending) join_async_skin_job(job, reason);
    for (const AsyncSkinJobRef& job : pending) release_async_skin_job(job);
    // Clearing comes before the trim: while this list still holds its references, the use count is
    // above 1 and the trim would evict none of these jobs.
    pending.clear();
    async_skin_in_flight_bytes() = 0;
    trim_async_skin_job_pool();
}

std::vector<std::string> async_skin_statistics_lines() {
    using ull = unsigned long long;
    const AsyncSkinStatistics& s = async_skin_statistics();
    const SkinSourceCounters& v = skin_source_counters();
    std::vector<std::string> lines;
    char line[768];
    std::snprintf(line, sizeof line,
                  "Async CPU skin reuse: source-hits %llu source-misses %llu compared %llu copied "
                  "%llu source-live %llu source-evictions %llu job-new %llu job-reused %llu "
                  "job-evicted %llu",
                  ull(v.hits), ull(v.misses), ull(v.compared), ull(v.copied),
                  ull(source_live_bytes().load(std::memory_order_acquire)), ull(v.evictions),
                  ull(s.job_new), ull(s.job_reused), ull(s.job_evicted));
    lines.emplace_back(line);
    std::snprintf(line, sizeof line,
                  "Async CPU skin jobs: accepted %llu vertices %llu snapshots %llu world-fallback "
                  "%llu existing-fallback %llu small-fallback %llu invalid-fallback %llu "
                  "budget-fallback %llu queue-repairs %llu worker-repairs %llu joined %llu "
                  "worker-ms %.3f canonical-jobs %llu canonical-vertices %llu",
                  ull(s.accepted), ull(s.vertices), ull(s.snapshots), ull(s.world_fallback),
                  ull(s.existing_fallback), ull(s.small_fallback), ull(s.invalid_fallback),
                  ull(s.budget_fallback), ull(s.queue_repairs), ull(s.worker_repairs),
                  ull(s.joined), static_cast<double>(s.worker_ns) / 1e6, ull(s.canonical_jobs),
                  ull(s.canonical_vertices));
    lines.emplace_back(line);
    std::string joins = "Async CPU skin joins:";
    for (uint32_t k = 0; k < kAsyncSkinJoinReasons; ++k) {
        // Nanoseconds over 1e6 give milliseconds: 2500000 prints as 2.500ms. The word comes from
        // the table that async_skin_join_word uses.
        std::snprintf(line, sizeof line, " %s %llu/%.3fms", kJoinWords[k], ull(s.join_waits[k]),
                      static_cast<double>(s.join_wait_ns[k]) / 1e6);
        joins += line;
    }
    lines.push_back(std::move(joins));
    return lines;
}

} // namespace nx::nvn::replay
