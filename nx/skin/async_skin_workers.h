// The threads that run the asynchronous skin jobs: 0 to 2 workers over one
// queue that the replay thread alone fills. The queue hands over on a word
// the workers sleep on, as the replay queue does, so that a job costs no
// trip through the wine server. A stopping pool drains its queue first.
#pragma once

#include "nx/skin/async_skin_job.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nx::nvn::replay {

struct AsyncSkinWorkers {
    std::atomic<uint32_t> lock{0}; // over the queue and stop, held for a push or a pop
    // Grows with every job queued and at the stop: idle workers sleep on it.
    std::atomic<uint64_t> posted{0};
    std::deque<AsyncSkinJobRef> queue;
    std::vector<std::thread> workers;
    uint8_t stop = 0;
};

// "0", "1" or "2" exactly give that many workers; anything else, unset
// included, gives 2.
uint32_t parse_async_skin_worker_count(const std::optional<std::string>& value);

// Starts `count` threads on the pool; a thread that cannot be made leaves
// the pool stopped without workers.
void start_async_skin_workers(AsyncSkinWorkers& pool, uint32_t count);
// False without workers; true once the job is queued.
bool enqueue_async_skin_job(AsyncSkinWorkers& pool, const AsyncSkinJobRef& job);
// Sets stop, wakes the workers and joins them after they drained the queue;
// later jobs are refused. Any thread.
void stop_async_skin_workers(AsyncSkinWorkers& pool);
// The threads started and not yet stopped.
uint32_t async_skin_worker_threads(AsyncSkinWorkers& pool);
void async_skin_worker_main(AsyncSkinWorkers* pool);

// Tests only: what a worker calls before each job (a delay, a count).
using AsyncSkinWorkerSeam = void (*)(const AsyncSkinJob& job);
void set_async_skin_worker_seam(AsyncSkinWorkerSeam seam);

// The process's pool: made on the first call with VORELIN_ASYNC_CPU_SKIN_WORKERS
// threads, its stop registered to run before the program's end.
void ensure_async_skin_workers();
bool enqueue_async_skin_job(const AsyncSkinJobRef& job);
// Workers of the process's pool (0 before the first job).
uint32_t async_skin_worker_count();

} // namespace nx::nvn::replay
