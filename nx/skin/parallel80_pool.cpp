/*
 * Shares the numbered chunks of a job between the calling thread and a set of helper threads. A
 * poster publishes the job's pointer, raises the generation and wakes the helpers; every thread
 * then claims indices from one counter until they run out. Before a job's storage is reused, the
 * poster waits for all chunks to complete, withdraws the pointer and waits until no helper is
 * active. There is one pointer for foreground and background jobs, so posting belongs to one
 * thread and a pending background job is finished first.
 */
#include "nx/skin/parallel80_pool.h"

#include <cstdio>

#include <immintrin.h>

namespace nx::nvn::replay {

namespace {

// The acquire load pairs with the release increments of completed, so the chunks' writes are
// visible to the caller once the count is reached.
void spin_until_equal(const std::atomic<uint32_t>& value, uint32_t target) {
    while (value.load(std::memory_order_acquire) != target) _mm_pause();
}

} // namespace

Parallel80Pool::Parallel80Pool(const Parallel80Platform& platform) : platform_(platform) {
    // Every field a helper writes or polls on a cache line of its own.
    static_assert(offsetof(Parallel80Pool, current_job_) == 64);
    static_assert(offsetof(Parallel80Pool, active_) == 128);
    static_assert(offsetof(Parallel80Pool, generation_) == 192);
    static_assert(offsetof(Parallel80Pool, background_job_) == 256);
    static_assert(offsetof(Parallel80Pool, background_in_flight_) == 448);
    static_assert(offsetof(Parallel80Pool, stats_) == 512);
    const Parallel80Settings settings =
        read_parallel80_settings(platform.hardware_threads, platform.read_switch);
    // These are set before the first thread starts, because helper_main reads them without any
    // synchronisation of its own.
    spin_ = settings.spin;
    prefer_performance_cores_ = settings.prefer_performance_cores;
    priority_ = settings.priority;
    // Jobs only look at the count, so it may be lowered after a failed start
    // as long as that happens before the constructor returns.
    helper_count_ = settings.helper_count;
    for (int i = 0; i < settings.helper_count; ++i) {
        unsigned long error = 0;
        if (platform_.start_thread(this, &error)) continue;
        // The helpers before this one are already running and are kept: if the start at i = 2
        // fails, the pool goes on with two.
        helper_count_ = i;
        char line[128];
        std::snprintf(line, sizeof line,
                      "parallel80: cannot start helper %d (error %lu): running with %d helpers", i,
                      error, i);
        platform_.log_line(line);
        break;
    }
}

void Parallel80Pool::helper_main(Parallel80Pool* pool) {
    const Parallel80Platform& platform = pool->platform_;
    platform.name_thread(kHelperName);
    platform.set_priority(pool->priority_);
    if (pool->prefer_performance_cores_) platform.prefer_performance_cores();
    uint64_t seen = 0;
    for (;;) {
        uint64_t generation = pool->generation_.load(std::memory_order_acquire);
        // Polls for a bounded time before sleeping, so a job posted soon after the last one is
        // picked up without a wake from the system.
        for (int32_t polls = 0; generation == seen && polls < pool->spin_; ++polls) {
            _mm_pause();
            generation = pool->generation_.load(std::memory_order_acquire);
        }
        // The generation is loaded again after each wait, so a return without a new job just leads
        // to another wait.
        while (generation == seen) {
            platform.wait_while_equal(&pool->generation_, seen);
            generation = pool->generation_.load(std::memory_order_acquire);
        }
        // Several posts made while this helper was busy count as one. Nothing is lost, since the
        // poster runs whatever chunks nobody claims.
        seen = generation;
        // Raised before the job pointer is read: a poster that has cleared
        // the pointer and then seen no helper active knows that any later
        // helper reads null.
        pool->active_.fetch_add(1, std::memory_order_seq_cst);
        if (platform.helper_woke) platform.helper_woke(platform.seam_context);
        if (Parallel80Job* job = pool->current_job_.load(std::memory_order_seq_cst)) {
            for (;;) {
                // Relaxed order is enough to hand out each index once; the job's fields were
                // published by the pointer exchange. The counter runs past count as threads find
                // nothing left, so it does not tell how many chunks are done.
                const uint32_t index = job->next.fetch_add(1, std::memory_order_relaxed);
                if (index >= job->count) break;
                job->fn(job->arg, index);
                pool->stats_.helper_chunks.fetch_add(1, std::memory_order_relaxed);
                job->completed.fetch_add(1, std::memory_order_release);
            }
        }
        // Must follow the last access to the job, because a poster that reads zero here may let
        // the job's storage go.
        pool->active_.fetch_sub(1, std::memory_order_release);
    }
}

// The caller's side of the claiming loop; it returns how many chunks this thread ran, and returns
// while helpers may still be working on theirs.
uint32_t Parallel80Pool::run_claimed_chunks(Parallel80Job& job) {
    uint32_t ran = 0;
    for (;;) {
        const uint32_t index = job.next.fetch_add(1, std::memory_order_relaxed);
        if (index >= job.count) return ran;
        job.fn(job.arg, index);
        job.completed.fetch_add(1, std::memory_order_release);
        ++ran;
    }
}

void Parallel80Pool::post(Parallel80Job* job) {
    // The pointer goes first: a helper woken by the new generation must not find the slot still
    // empty and go back to sleep.
    current_job_.exchange(job, std::memory_order_seq_cst);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    platform_.wake_all(&generation_);
}

// Completed chunks are not enough to free a job, since a helper may still be about to claim from
// it. Clearing the pointer keeps new helpers out, and the wait lets those inside leave.
void Parallel80Pool::retire() {
    current_job_.exchange(nullptr, std::memory_order_seq_cst);
    while (active_.load(std::memory_order_seq_cst) != 0) _mm_pause();
}

void Parallel80Pool::run_chunks(Parallel80ChunkFn fn, void* arg, uint32_t count) {
    if (background_in_flight_.load(std::memory_order_acquire)) finish_background_job();
    stats_.jobs.fetch_add(1, std::memory_order_relaxed);
    stats_.chunks.fetch_add(count, std::memory_order_relaxed);
    if (count > 1 && helper_count_ > 0) {
        // The job lives on this stack frame, so retire must come before the return.
        Parallel80Job job;
        job.fn = fn;
        job.arg = arg;
        job.count = count;
        post(&job);
        // The caller works too, so the job gets done even if no helper wakes in time.
        run_claimed_chunks(job);
        spin_until_equal(job.completed, count);
        retire();
        return;
    }
    stats_.serial_jobs.fetch_add(1, std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i) fn(arg, i);
}

void Parallel80Pool::post_background_job(Parallel80ChunkFn fn, void* arg, uint32_t count) {
    if (background_in_flight_.load(std::memory_order_acquire)) finish_background_job();
    // Without helpers the work is done before returning. The in-flight flag stays 0, so
    // background_job_done reports true at once.
    if (count == 0 || helper_count_ == 0) {
        for (uint32_t i = 0; i < count; ++i) fn(arg, i);
        return;
    }
    stats_.jobs.fetch_add(1, std::memory_order_relaxed);
    stats_.chunks.fetch_add(count, std::memory_order_relaxed);
    // The slot was retired (no helper on it), so plain stores are safe; the
    // exchanges below publish them.
    background_job_.fn = fn;
    background_job_.arg = arg;
    background_job_.count = count;
    background_job_.next.store(0, std::memory_order_relaxed);
    background_job_.completed.store(0, std::memory_order_relaxed);
    background_in_flight_.exchange(1, std::memory_order_seq_cst);
    post(&background_job_);
}

// A true answer does not release the slot: after the last chunk the job stays in flight until
// finish_background_job retires it.
bool Parallel80Pool::background_job_done() const {
    if (!background_in_flight_.load(std::memory_order_acquire)) return true;
    return background_job_.completed.load(std::memory_order_acquire) == background_job_.count;
}

void Parallel80Pool::finish_background_job() {
    if (!background_in_flight_.load(std::memory_order_acquire)) return;
    // Takes over the chunks not yet claimed instead of only waiting for the helpers.
    run_claimed_chunks(background_job_);
    spin_until_equal(background_job_.completed, background_job_.count);
    retire();
    // Cleared last, when no helper can reach the slot any more and its fields may be written
    // again.
    background_in_flight_.exchange(0, std::memory_order_seq_cst);
}

// The counters are read one by one, so a line printed while a job runs can mix slightly different
// moments.
void print_parallel80_line(const Parallel80Pool& pool, uint64_t skin_calls) {
    const Parallel80Stats& s = pool.stats();
    char line[256];
    std::snprintf(line, sizeof line,
                  "parallel80: helpers %d, skin calls %llu, jobs %llu, chunks %llu, helper chunks "
                  "%llu, serial jobs %llu",
                  pool.helper_count() > 0 ? 1 : 0, static_cast<unsigned long long>(skin_calls),
                  static_cast<unsigned long long>(s.jobs.load(std::memory_order_relaxed)),
                  static_cast<unsigned long long>(s.chunks.load(std::memory_order_relaxed)),
                  static_cast<unsigned long long>(s.helper_chunks.load(std::memory_order_relaxed)),
                  static_cast<unsigned long long>(s.serial_jobs.load(std::memory_order_relaxed)));
    pool.log_line(line);
}

} // namespace nx::nvn::replay
