#include "nx/skin/async_skin_workers.h"

#include <immintrin.h>

#include <system_error>

namespace nx::nvn::replay {

namespace {

std::atomic<AsyncSkinWorkerSeam> g_seam{nullptr};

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

void post(AsyncSkinWorkers& pool, bool all) {
    pool.posted.fetch_add(1, std::memory_order_acq_rel);
    if (all)
        async_skin_wake_all(pool.posted);
    else
        async_skin_wake_one(pool.posted);
}

} // namespace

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
            async_skin_wait_word(pool->posted, seen);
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

void set_async_skin_worker_seam(AsyncSkinWorkerSeam seam) {
    g_seam.store(seam, std::memory_order_release);
}

} // namespace nx::nvn::replay
