// The threads that run the asynchronous skin jobs: 0 to 2 workers over one
// queue that the replay thread alone fills. The queue hands over on a word
// the workers sleep on, as the replay queue does, so that a job costs no
// trip through the wine server. A stopping pool drains its queue first.
//
// Waking a sleeping worker still costs its poster a system call, several
// microseconds on the replay thread. So an idle worker first spins a while,
// holding a claim that a post takes in place of the wake: how long follows
// the last idle spans, so that jobs which come close together find it
// spinning and jobs a frame apart do not keep a core busy.
#pragma once

#include "nx/skin/async_skin_job.h"
#include "nx/skin/preserved_words.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nx::nvn::replay {

// Idle spans the pool keeps to set its workers' spins.
inline constexpr size_t kAsyncSkinIdleSpans = 8;

struct AsyncSkinWorkers {
    std::atomic<uint32_t> lock{0}; // over the queue and stop, held for a push or a pop
    uint8_t stop = 0;
    std::deque<AsyncSkinJobRef> queue;
    std::vector<std::thread> workers;
    // Grows with every job queued and at the stop: idle workers sleep on it.
    // A line of its own, apart from the lock a post takes first, since a
    // spinning worker keeps reading it.
    alignas(64) std::atomic<uint64_t> posted{0};
    // Workers spinning on posted before they sleep, each a claim that a post
    // may take instead of waking one.
    std::atomic<uint32_t> spinning{0};
    // Posts that a spinning worker's claim answered, without a wake.
    std::atomic<uint64_t> posts_without_wake{0};
    // When a worker last found the queue empty, and the last spans from
    // then to the next post, in nanoseconds: they set how long an idle
    // worker spins.
    alignas(64) std::atomic<uint64_t> idle_since{0};
    std::atomic<uint64_t> idle_spans[kAsyncSkinIdleSpans] = {};
    std::atomic<uint32_t> idle_span_next{0};
    // The preserved words being captured, shared with spinning workers:
    // the claim holds the task's generation (high half), its chunk count and
    // the next chunk to take (16 bits each). A chunk is taken by a
    // compare-exchange of the whole word, so a worker that read the word of
    // a task since over fails; the task's span is read only after a taken
    // chunk, and stays until the poster has seen every taken chunk done.
    alignas(64) std::atomic<uint64_t> capture_claim{0};
    const uint8_t* capture_previous = nullptr;
    PreservedWord* capture_words = nullptr;
    uint32_t capture_count = 0;
    uint8_t capture_tangents = 0;
    // Chunks of the current task workers have copied; apart from the claim,
    // which the poster keeps taking from while they copy.
    alignas(64) std::atomic<uint32_t> capture_helped{0};
    // Chunks workers copied over all tasks: the poster's alone.
    uint64_t capture_chunks_helped = 0;
};

// Vertices a chunk of the shared capture holds.
inline constexpr uint32_t kAsyncSkinCaptureChunk = 1024;

// "0", "1" or "2" exactly give that many workers; anything else, unset
// included, gives 2.
uint32_t parse_async_skin_worker_count(const std::optional<std::string>& value);

// How long an idle worker spins before it sleeps, from the pool's last idle
// spans (ns, 0 for none yet). Each span gives a window half as long again;
// the spans say what spinning for it would have cost past the shortest spin
// of 60 us (each span up to the window) and bought (the spans inside it,
// posts taken without a wake). The window that would have taken the most
// posts, at least half of the spans past the shortest spin, at no more than
// 0.8 ms of spin a post, and at most 2 ms long, is the spin; with none, the
// shortest spin. The spans count whether the worker spun or slept through
// them, so a sleeping worker finds steady gaps as a spinning one does; jobs
// a frame apart, or a frame's end that would waste most of each spin, leave
// it the short spin, and once the jobs stop it spins at most 2 ms and
// sleeps.
inline constexpr uint64_t kAsyncSkinShortestSpinNs = 60'000;
inline constexpr uint64_t kAsyncSkinLongestSpinNs = 2'000'000;
inline constexpr uint64_t kAsyncSkinSpinPerPostNs = 800'000;
uint64_t async_skin_spin_ns_for_spans(const std::array<uint64_t, kAsyncSkinIdleSpans>& spans);
uint64_t async_skin_idle_spin_ns(const AsyncSkinWorkers& pool);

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

// The preserved words of n previous vertices, as capture_preserved_words
// writes them, with the help of a worker of the pool spinning at the call;
// one that is not is neither woken nor waited for, and with none (or no
// pool) this thread copies every chunk. Returns once every word is written.
// The thread that posts the pool's jobs only.
void capture_async_skin_preserved_words(AsyncSkinWorkers* pool, const uint8_t* previous,
                                        PreservedWord* words, uint32_t n, bool tangents);

// Tests only: called by a worker with the claim it is about to take a
// chunk on, and by the poster with the claim it has just published.
using AsyncSkinCaptureSeam = void (*)(AsyncSkinWorkers& pool, bool worker, uint64_t claim);
void set_async_skin_capture_seam(AsyncSkinCaptureSeam seam);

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
