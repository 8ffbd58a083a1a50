// The asynchronous skin jobs as data: one recognised skin handed to a worker
// with private copies of everything it reads, the idle pool that keeps their
// vectors for the next job of the same shape, the pending list between two
// collective joins, and the joins that make an output final. Everything but
// a worker's run of a job belongs to the replay thread and takes no lock.
// Nothing here touches the device, so it also builds natively for the
// thread sanitizer.
#pragma once

#include "nx/skin/range_snapshot.h"
#include "nx/skin/skin_layouts.h"
#include "nx/skin/skin_source_versions.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nx::nvn::replay {

// Who joins a job; the value indexes the per-reason counters.
enum class AsyncSkinJoinReason : uint8_t { read, write, provenance, seal, erase, submit, reset };
inline constexpr uint32_t kAsyncSkinJoinReasons = 7;
const char* async_skin_join_word(AsyncSkinJoinReason reason);

struct AsyncSkinJob {
    std::shared_ptr<const SkinSourceVersion> source;
    std::vector<uint8_t> palette_bytes; // the game's matrices as bound
    // Per vertex the destination's previous normal w and tangent w (0 without
    // tangents); only when there is no snapshot.
    std::vector<std::pair<uint32_t, uint32_t>> preserved_words;
    SnapshotRef snapshot;
    std::vector<SkinMatrix> palette; // converted, what the kernels read
    uint8_t* destination = nullptr;  // null while idle
    // Bytes of the destination's copy past its end, up to the copy's
    // capacity, that whoever runs the job zeroes before done: nothing reads
    // them before a join.
    uint8_t* zeros = nullptr;
    uint64_t zero_count = 0;
    uint32_t vertex_count = 0;
    uint32_t palette_count = 0;
    uint8_t tangent_layout = 0;
    uint8_t accept_canonical_nan = 0;
    uint8_t succeeded = 0; // written before done, read after it
    uint8_t retired = 0;
    uint8_t released = 0;
    uint64_t expected_canonical_count = 0;
    // 1 once the run is over. A word rather than a condition variable: a
    // joiner sleeps on its address, which under Wine stays out of the
    // wine server.
    std::atomic<uint64_t> done{0};
    uint64_t worker_ns = 0; // written before done, read after it
};
using AsyncSkinJobRef = std::shared_ptr<AsyncSkinJob>;
using AsyncSkinShapeKey = uint64_t;

constexpr AsyncSkinShapeKey async_skin_shape_key(uint32_t palette_count, uint32_t vertex_count,
                                                 bool tangents) {
    return (uint64_t{palette_count} << 33) + uint64_t{vertex_count} * 2 + (tangents ? 1 : 0);
}

inline constexpr uint64_t kAsyncSkinInFlightBudget = 64ull << 20;
inline constexpr uint64_t kAsyncSkinPoolBudget = 64ull << 20;
inline constexpr uint64_t kAsyncSkinJobFixedBytes = 304;
inline constexpr uint32_t kAsyncSkinLeastVertices = 128;

// Process-wide, replay thread only, never reset.
struct AsyncSkinStatistics {
    uint64_t accepted = 0, vertices = 0, snapshots = 0;
    uint64_t world_fallback = 0, existing_fallback = 0, small_fallback = 0;
    uint64_t invalid_fallback = 0, budget_fallback = 0;
    uint64_t queue_repairs = 0, worker_repairs = 0;
    uint64_t joined = 0, worker_ns = 0, canonical_jobs = 0, canonical_vertices = 0;
    uint64_t join_waits[kAsyncSkinJoinReasons] = {};
    uint64_t join_wait_ns[kAsyncSkinJoinReasons] = {};
    uint64_t job_new = 0, job_reused = 0, job_evicted = 0;
};
AsyncSkinStatistics& async_skin_statistics();

// A reset job of that shape: a reusable one from the idle pool, else a new
// one.
AsyncSkinJobRef acquire_async_skin_job(uint32_t vertex_count, uint32_t palette_count,
                                       bool tangents);
// Files the job in the idle pool without its source, snapshot or
// destination; once only.
void release_async_skin_job(const AsyncSkinJobRef& job);
// Bounds the pool to 64 MiB of vector capacities plus 304 bytes a job,
// dropping only jobs nothing else holds.
void trim_async_skin_job_pool();
// Jobs in the pool and what trimming counts of them.
size_t async_skin_job_pool_count();
uint64_t async_skin_job_pool_bytes();
uint64_t async_skin_job_bytes(const AsyncSkinJob& job);

// Computes the job on this thread with the reference arithmetic: the w
// words from the snapshot or the preserved words, the canonical outputs
// from the source version's flags. Sets succeeded, not done.
void run_async_skin_job_inline(AsyncSkinJob& job);

// A worker's run: through the skin entries over the snapshot, else the
// standard kernel with the preserved w words. True when every vertex was
// written; the canonical-NaN vertices it accepted in canonical.
bool compute_async_skin_job(AsyncSkinJob& job, uint64_t& canonical);
// The zeros, compute_async_skin_job timed, its result published and waiters
// woken: the worker's whole part of a job. Any thread.
void finish_async_skin_job_on_worker(AsyncSkinJob& job);

// Returns once the job has finished and its output is complete (repaired
// here when its run failed); empty handles and retired jobs at once.
void join_async_skin_job(const AsyncSkinJobRef& job, AsyncSkinJoinReason reason);

// Tests only: called by a join that is about to sleep on a job not yet done
// (it may finish the job itself).
using AsyncSkinJoinSeam = void (*)(AsyncSkinJob& job);
void set_async_skin_join_seam(AsyncSkinJoinSeam seam);

// The jobs accepted since the last collective join, oldest first, and what
// they charged.
std::vector<AsyncSkinJobRef>& pending_async_skin_jobs();
uint64_t& async_skin_in_flight_bytes();
// Joins every pending job in order, files them in the pool, empties the
// list and the in-flight bytes and trims the pool.
void join_pending_skin_jobs(AsyncSkinJoinReason reason);

// The three "Async CPU skin" lines of the statistics print, in order.
std::vector<std::string> async_skin_statistics_lines();

// The address waits a joiner and a worker use; the program's are
// nx/nvn/queue/word_wait.h, a native build brings a futex.
uint64_t async_skin_wait_word(const std::atomic<uint64_t>& word, uint64_t seen);
// The same sleep without the spin before it; it may return early.
void async_skin_sleep_word(const std::atomic<uint64_t>& word, uint64_t seen);
void async_skin_wake_all(std::atomic<uint64_t>& word);
void async_skin_wake_one(std::atomic<uint64_t>& word);

} // namespace nx::nvn::replay
