#include "nx/skin/async_skin_workers.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace nx::nvn::replay {

namespace {

std::atomic<AsyncSkinWorkerSeam> g_seam{nullptr};
std::atomic<AsyncSkinCaptureSeam> g_capture_seam{nullptr};

// Held for a deque push or pop only, so a spin is shorter than any sleep.
void lock(AsyncSkinWorkers& pool) {
    for (;;) {
        if (pool.lock.exchange(1, std::memory_order_acquire) == 0) return;
        while (pool.lock.load(std::memory_order_relaxed) != 0) _mm_pause();
    }
}

void unlock(AsyncSkinWorkers& pool) {
    pool.lock.store(0, std::memory_order_release);
}

uint64_t steady_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Takes one claim when there is one.
bool take_claim(std::atomic<uint32_t>& claims) {
    uint32_t n = claims.load(std::memory_order_seq_cst);
    while (n != 0)
        if (claims.compare_exchange_weak(n, n - 1, std::memory_order_seq_cst)) return true;
    return false;
}

constexpr uint32_t claim_chunks(uint64_t claim) {
    return static_cast<uint32_t>(claim >> 16) & 0xffff;
}

constexpr uint32_t claim_next(uint64_t claim) {
    return static_cast<uint32_t>(claim) & 0xffff;
}

constexpr bool chunks_left(uint64_t claim) {
    return claim_next(claim) < claim_chunks(claim);
}

// Chunk k of the current task; only by whoever took it.
void copy_chunk(const AsyncSkinWorkers& pool, uint32_t k) {
    const uint32_t first = k * kAsyncSkinCaptureChunk;
    const uint32_t n = std::min(kAsyncSkinCaptureChunk, pool.capture_count - first);
    const uint64_t stride = pool.capture_tangents ? 48 : 32;
    capture_preserved_words(pool.capture_previous + stride * first, pool.capture_words + first, n,
                            pool.capture_tangents != 0);
}

// A spinning worker's part of the capture being made: chunks while any is
// left. The span is read only once a chunk is taken on the word as seen.
bool help_capture(AsyncSkinWorkers& pool) {
    uint64_t claim = pool.capture_claim.load(std::memory_order_relaxed);
    bool helped = false;
    while (chunks_left(claim)) {
        if (const AsyncSkinCaptureSeam seam = g_capture_seam.load(std::memory_order_acquire))
            seam(pool, true, claim);
        if (!pool.capture_claim.compare_exchange_weak(claim, claim + 1, std::memory_order_acquire,
                                                      std::memory_order_relaxed))
            continue;
        copy_chunk(pool, claim_next(claim));
        // After the chunk's fence: the poster reads the words once it
        // counts them.
        pool.capture_helped.fetch_add(1, std::memory_order_release);
        helped = true;
        claim = pool.capture_claim.load(std::memory_order_relaxed);
    }
    return helped;
}

// The post's increment comes before its look at the claims, and a worker's
// return of its claim before its last look at posted (all sequentially
// consistent): either the post sees no claim and wakes, or the worker sees
// the post and does not sleep.
void post(AsyncSkinWorkers& pool, bool all) {
    pool.posted.fetch_add(1, std::memory_order_seq_cst);
    if (all) {
        async_skin_wake_all(pool.posted);
        return;
    }
    // A spinning worker sees the new value by itself.
    if (take_claim(pool.spinning)) {
        pool.posts_without_wake.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    async_skin_wake_one(pool.posted);
}

// Returns once posted may differ from seen: spinning first for spin_ns with
// a claim, then asleep. The span from the pool's last going idle to the post
// is kept for the next spins: a worker that slept through other workers'
// jobs would otherwise count those too.
void wait_for_post(AsyncSkinWorkers& pool, uint64_t seen, uint64_t spin_ns) {
    const uint64_t start = steady_ns();
    pool.idle_since.store(start, std::memory_order_relaxed);
    pool.spinning.fetch_add(1, std::memory_order_seq_cst);
    bool changed = pool.posted.load(std::memory_order_acquire) != seen;
    // A capture the worker helped with comes just before its job's post:
    // the spin starts again after it. Helping keeps the claim, so a post
    // still either takes it or wakes.
    uint64_t spin_from = start;
    while (!changed && steady_ns() - spin_from < spin_ns)
        for (int i = 0; i < 64 && !changed; ++i) {
            _mm_pause();
            if (help_capture(pool)) spin_from = steady_ns();
            changed = pool.posted.load(std::memory_order_acquire) != seen;
        }
    // No claim left to return: a post took one and counts on this worker
    // seeing it, so it looks at the queue instead of sleeping.
    if (take_claim(pool.spinning) && !changed &&
        pool.posted.load(std::memory_order_seq_cst) == seen)
        async_skin_sleep_word(pool.posted, seen);
    const uint32_t k =
        pool.idle_span_next.fetch_add(1, std::memory_order_relaxed) % kAsyncSkinIdleSpans;
    const uint64_t since = pool.idle_since.load(std::memory_order_relaxed);
    pool.idle_spans[k].store(steady_ns() - std::max(since, start), std::memory_order_relaxed);
}

} // namespace

uint64_t async_skin_spin_ns_for_spans(const std::array<uint64_t, kAsyncSkinIdleSpans>& spans) {
    // Half as long again as a span: the gaps jitter, and a span the worker
    // slept through is longer by its wake than one it spun through. One long
    // span (a frame's end, a descheduled poster) costs a window, not itself.
    // The shortest spin is had anyway: a window counts what it adds to it,
    // so gaps between jobs of one submission do not pay for the gaps
    // between submissions.
    constexpr uint64_t floor = kAsyncSkinShortestSpinNs;
    uint64_t spin = 0;
    uint32_t most_taken = 0;
    for (const uint64_t span : spans) {
        if (span > kAsyncSkinLongestSpinNs) continue;
        const uint64_t window = span + span / 2;
        if (window <= floor || window > kAsyncSkinLongestSpinNs) continue;
        uint64_t cost = 0;
        uint32_t taken = 0, past_floor = 0;
        for (const uint64_t other : spans) {
            if (other < floor) continue;
            cost += std::min(other, window) - floor;
            taken += other < window ? 1 : 0;
            past_floor += 1;
        }
        // Most of the spans past the floor, or the spin is a guess: with two
        // workers a span may end at a post the other one took.
        if (taken == 0 || 2 * taken < past_floor || cost > taken * kAsyncSkinSpinPerPostNs)
            continue;
        // Of windows that take the same spans, the longest has the most room
        // for the next one.
        if (taken > most_taken || (taken == most_taken && window > spin)) {
            most_taken = taken;
            spin = window;
        }
    }
    return std::max(spin, floor);
}

uint64_t async_skin_idle_spin_ns(const AsyncSkinWorkers& pool) {
    std::array<uint64_t, kAsyncSkinIdleSpans> spans;
    for (size_t k = 0; k < spans.size(); ++k)
        spans[k] = pool.idle_spans[k].load(std::memory_order_relaxed);
    return async_skin_spin_ns_for_spans(spans);
}

uint32_t parse_async_skin_worker_count(const std::optional<std::string>& value) {
    if (value && value->size() == 1 && (*value)[0] >= '0' && (*value)[0] <= '2')
        return static_cast<uint32_t>((*value)[0] - '0');
    return 2;
}

void start_async_skin_workers(AsyncSkinWorkers& pool, uint32_t count) {
    for (uint32_t k = 0; k < count; ++k) {
        try {
            pool.workers.emplace_back(&async_skin_worker_main, &pool);
        } catch (...) {
            lock(pool);
            pool.stop = 1;
            unlock(pool);
            post(pool, true);
            for (std::thread& t : pool.workers) t.join();
            pool.workers.clear();
            return;
        }
    }
}

bool enqueue_async_skin_job(AsyncSkinWorkers& pool, const AsyncSkinJobRef& job) {
    lock(pool);
    // The stop may come from the program's end while replay still runs:
    // from then on the replay thread computes its jobs itself.
    if (pool.stop || pool.workers.empty()) {
        unlock(pool);
        return false;
    }
    try {
        pool.queue.push_back(job);
    } catch (...) {
        unlock(pool);
        throw;
    }
    unlock(pool);
    post(pool, false);
    return true;
}

void stop_async_skin_workers(AsyncSkinWorkers& pool) {
    lock(pool);
    pool.stop = 1;
    std::vector<std::thread> threads = std::move(pool.workers);
    pool.workers.clear();
    unlock(pool);
    post(pool, true);
    for (std::thread& t : threads) t.join();
    lock(pool);
    std::deque<AsyncSkinJobRef> left = std::move(pool.queue);
    pool.queue.clear();
    unlock(pool);
}

uint32_t async_skin_worker_threads(AsyncSkinWorkers& pool) {
    lock(pool);
    const uint32_t n = static_cast<uint32_t>(pool.workers.size());
    unlock(pool);
    return n;
}

void async_skin_worker_main(AsyncSkinWorkers* pool) {
    for (;;) {
        // Read before the queue is looked at: a job queued after the look
        // changes the word, so the sleep below returns at once.
        const uint64_t seen = pool->posted.load(std::memory_order_acquire);
        lock(*pool);
        if (pool->queue.empty()) {
            const bool stopping = pool->stop != 0;
            unlock(*pool);
            if (stopping) return;
            // One spinning worker takes the next post; a second sleeps at
            // once rather than keep another core busy.
            const bool alone = pool->spinning.load(std::memory_order_relaxed) == 0;
            wait_for_post(*pool, seen, alone ? async_skin_idle_spin_ns(*pool) : 0);
            continue;
        }
        AsyncSkinJobRef job = std::move(pool->queue.front());
        pool->queue.pop_front();
        unlock(*pool);
        if (const AsyncSkinWorkerSeam seam = g_seam.load(std::memory_order_acquire)) seam(*job);
        finish_async_skin_job_on_worker(*job);
        // A joiner woken above may already have filed the job; the pool
        // reuses it only once this reference is gone.
        job.reset();
    }
}

void capture_async_skin_preserved_words(AsyncSkinWorkers* pool, const uint8_t* previous,
                                        PreservedWord* words, uint32_t n, bool tangents) {
    const uint64_t chunks = (uint64_t{n} + kAsyncSkinCaptureChunk - 1) / kAsyncSkinCaptureChunk;
    // Only a worker spinning now may help; none is woken for it.
    if (!pool || chunks < 2 || chunks > 0xffff ||
        pool->spinning.load(std::memory_order_relaxed) == 0) {
        capture_preserved_words(previous, words, n, tangents);
        return;
    }
    // Every chunk of the last task was seen done: no worker reads these.
    pool->capture_previous = previous;
    pool->capture_words = words;
    pool->capture_count = n;
    pool->capture_tangents = tangents ? 1 : 0;
    pool->capture_helped.store(0, std::memory_order_relaxed);
    const uint64_t generation = (pool->capture_claim.load(std::memory_order_relaxed) >> 32) + 1;
    uint64_t claim = generation << 32 | chunks << 16;
    pool->capture_claim.store(claim, std::memory_order_release);
    if (const AsyncSkinCaptureSeam seam = g_capture_seam.load(std::memory_order_acquire))
        seam(*pool, false, claim);
    uint32_t own = 0;
    while (chunks_left(claim)) {
        if (!pool->capture_claim.compare_exchange_weak(claim, claim + 1, std::memory_order_relaxed))
            continue;
        copy_chunk(*pool, claim_next(claim));
        own += 1;
        claim += 1;
    }
    // Each chunk not copied here was taken by a worker that is copying it:
    // at most a chunk's time.
    while (own + pool->capture_helped.load(std::memory_order_acquire) < chunks) _mm_pause();
    pool->capture_chunks_helped += chunks - own;
}

void set_async_skin_capture_seam(AsyncSkinCaptureSeam seam) {
    g_capture_seam.store(seam, std::memory_order_release);
}

void set_async_skin_worker_seam(AsyncSkinWorkerSeam seam) {
    g_seam.store(seam, std::memory_order_release);
}

} // namespace nx::nvn::replay
