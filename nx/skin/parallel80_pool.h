// The parallel80 helper pool: up to 8 "nvn parallel80" threads that shorten
// CPU skinning's bulk loops (skins, write-backs, block copies) cut into
// numbered chunks. One job at a time, posted by a thread holding
// nx::nvn::vulkan_mutex; the poster always works too and returns only when
// every chunk is done. One more slot runs a job in the background while its
// poster goes on.
//
// The pool takes its platform (thread start, address wait and wake, naming,
// priority, the log) as plain calls, so the same code runs on Windows and,
// with a futex in place of WaitOnAddress, natively under a thread sanitizer.
#pragma once

#include "nx/skin/skin_switches.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace nx::nvn::replay {

using Parallel80ChunkFn = void (*)(void* arg, uint32_t index);

// One job: a chunk function over count chunks. The claim and completion
// counters each have their own cache line, apart from the read-only part.
struct alignas(64) Parallel80Job {
    Parallel80ChunkFn fn = nullptr;
    void* arg = nullptr;
    uint32_t count = 0;
    alignas(64) std::atomic<uint32_t> next{0};
    alignas(64) std::atomic<uint32_t> completed{0};
};
static_assert(sizeof(Parallel80Job) == 192);
static_assert(offsetof(Parallel80Job, next) == 64 && offsetof(Parallel80Job, completed) == 128);

// Counted since the pool was made, never reset.
struct Parallel80Stats {
    // Synchronous jobs run, plus background jobs posted to helpers.
    std::atomic<uint64_t> jobs{0};
    std::atomic<uint64_t> chunks{0};
    std::atomic<uint64_t> helper_chunks{0};
    // Synchronous jobs that ran wholly on their poster.
    std::atomic<uint64_t> serial_jobs{0};
};

class Parallel80Pool;

struct Parallel80Platform {
    int hardware_threads = 0;
    SwitchReader read_switch = nullptr;
    // Starts a detached thread that runs Parallel80Pool::helper_main(pool);
    // false, with the system's error code, when none could be made.
    bool (*start_thread)(Parallel80Pool* pool, unsigned long* error) = nullptr;
    // Sleeps while the word still holds seen (it may return early).
    void (*wait_while_equal)(std::atomic<uint64_t>* word, uint64_t seen) = nullptr;
    void (*wake_all)(std::atomic<uint64_t>* word) = nullptr;
    // On the calling thread.
    void (*name_thread)(const char* name) = nullptr;
    void (*set_priority)(int priority) = nullptr;
    void (*prefer_performance_cores)() = nullptr;
    // One finished line, without its newline.
    void (*log_line)(const char* line) = nullptr;
    // Tests only: a helper has raised the active count for a new generation
    // and has not yet looked at the job.
    void (*helper_woke)(void* context) = nullptr;
    void* seam_context = nullptr;
};

class Parallel80Pool {
public:
    static constexpr int kMaxHelpers = 8;
    static constexpr const char* kHelperName = "nvn parallel80";

    // Reads the switches in their order and starts the helpers. A helper
    // that cannot be made leaves the pool with the ones already running.
    explicit Parallel80Pool(const Parallel80Platform& platform);
    // Helpers hold the pool's address for good: a pool is never destroyed.
    ~Parallel80Pool() = delete;
    Parallel80Pool(const Parallel80Pool&) = delete;
    Parallel80Pool& operator=(const Parallel80Pool&) = delete;

    int helper_count() const { return helper_count_; }
    int spin() const { return spin_; }
    int priority() const { return priority_; }
    bool prefers_performance_cores() const { return prefer_performance_cores_; }

    // fn(arg, i) for every i below count, on this thread and the helpers;
    // returns when all have finished. An in-flight background job is
    // finished first.
    void run_chunks(Parallel80ChunkFn fn, void* arg, uint32_t count);

    // The same loop on the helpers alone; returns at once. Without helpers
    // the chunks run here, in order, before it returns. fn and arg must stay
    // valid until finish_background_job has returned.
    void post_background_job(Parallel80ChunkFn fn, void* arg, uint32_t count);
    // True when no background job is in flight or all its chunks finished.
    // Any thread may ask.
    bool background_job_done() const;
    // Runs what is left of the background job here, waits for it and
    // retires the slot.
    void finish_background_job();

    const Parallel80Stats& stats() const { return stats_; }
    // Through the platform's log.
    void log_line(const char* line) const { platform_.log_line(line); }
    // Helpers between their wake and the end of their pass over a job.
    int32_t active_helpers() const { return active_.load(std::memory_order_acquire); }
    bool background_in_flight() const {
        return background_in_flight_.load(std::memory_order_acquire) != 0;
    }

    // The helper thread's body; never returns.
    [[noreturn]] static void helper_main(Parallel80Pool* pool);

private:
    // Claims and runs chunks until none is left; how many it ran.
    static uint32_t run_claimed_chunks(Parallel80Job& job);
    void post(Parallel80Job* job);
    // Clears the job pointer, then waits out every helper still on a pass,
    // so that none touches the record afterwards.
    void retire();

    // The settings, read once before any helper starts.
    alignas(64) int32_t helper_count_ = 0;
    int32_t spin_ = 0;
    bool prefer_performance_cores_ = false;
    int32_t priority_ = 0;
    alignas(64) std::atomic<Parallel80Job*> current_job_{nullptr};
    alignas(64) std::atomic<int32_t> active_{0};
    alignas(64) std::atomic<uint64_t> generation_{0};
    Parallel80Job background_job_;
    alignas(64) std::atomic<uint8_t> background_in_flight_{0};
    alignas(64) Parallel80Stats stats_;
    Parallel80Platform platform_;
};

// The "parallel80:" statistics line of a chunked runner that has been called
// skin_calls times.
void print_parallel80_line(const Parallel80Pool& pool, uint64_t skin_calls);

// The process-wide pool over the Win32 platform, made on the first call
// (concurrent first calls wait for that one).
Parallel80Pool& parallel80_pool();

// The Win32 calls the process-wide pool runs on; tests and benchmarks make
// pools of their own from it.
Parallel80Platform win32_parallel80_platform();

} // namespace nx::nvn::replay
