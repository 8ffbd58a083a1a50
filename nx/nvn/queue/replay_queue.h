// The replay queue: the host work behind the game's submits, fences and
// presents runs as jobs, in order, on one replay thread (or inline on the
// caller's thread when that is switched off). Each queued job gets a ticket
// that any thread can wait for. The handoffs spin briefly, then sleep on the
// 64-bit counters' addresses (nx/nvn/queue/word_wait.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

namespace nx::nvn {

// 1, 2, 3 ... in the order the jobs were queued; 0: the job ran inline.
using ReplayTicket = uint64_t;

// A move-only callable taking nothing and returning nothing. Calling an empty
// one throws std::bad_function_call. Small callables (a submission's captures)
// are held in place, so queuing a job allocates nothing.
class ReplayJob {
public:
    ReplayJob() = default;
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ReplayJob>>>
    ReplayJob(F&& f) {
        using T = std::decay_t<F>;
        if constexpr (sizeof(T) <= kInlineBytes && alignof(T) <= alignof(std::max_align_t) &&
                      std::is_nothrow_move_constructible_v<T>) {
            new (storage_) T(std::forward<F>(f));
            ops_ = &kInlineOps<T>;
        } else {
            *reinterpret_cast<T**>(storage_) = new T(std::forward<F>(f));
            ops_ = &kHeapOps<T>;
        }
    }
    ReplayJob(ReplayJob&& other) noexcept { take(other); }
    ReplayJob& operator=(ReplayJob&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    ~ReplayJob() { reset(); }

    explicit operator bool() const { return ops_ != nullptr; }
    void operator()() {
        if (!ops_) throw std::bad_function_call();
        ops_->run(storage_);
    }

private:
    static constexpr size_t kInlineBytes = 64;
    struct Ops {
        void (*run)(void*);
        void (*move)(void* from, void* to); // leaves `from` destroyed
        void (*destroy)(void*);
    };
    template <typename T>
    static constexpr Ops kInlineOps = {
        [](void* p) { (*static_cast<T*>(p))(); },
        [](void* from, void* to) {
            new (to) T(std::move(*static_cast<T*>(from)));
            static_cast<T*>(from)->~T();
        },
        [](void* p) { static_cast<T*>(p)->~T(); },
    };
    template <typename T>
    static constexpr Ops kHeapOps = {
        [](void* p) { (**static_cast<T**>(p))(); },
        [](void* from, void* to) { *static_cast<T**>(to) = *static_cast<T**>(from); },
        [](void* p) { delete *static_cast<T**>(p); },
    };
    void take(ReplayJob& other) {
        ops_ = other.ops_;
        if (ops_) ops_->move(other.storage_, storage_);
        other.ops_ = nullptr;
    }
    void reset() {
        if (ops_) ops_->destroy(storage_);
        ops_ = nullptr;
    }

    alignas(std::max_align_t) unsigned char storage_[kInlineBytes];
    const Ops* ops_ = nullptr;
};

class ReplayQueue {
public:
    // Threaded: jobs go to a thread started at the first enqueue. Otherwise
    // every job runs at once on the caller's thread.
    explicit ReplayQueue(bool threaded);
    // Lets the queued jobs finish and joins the thread (the process's own
    // queue is never destroyed).
    ~ReplayQueue();
    ReplayQueue(const ReplayQueue&) = delete;
    ReplayQueue& operator=(const ReplayQueue&) = delete;

    ReplayTicket enqueue(ReplayJob job);
    // Returns once the job with this ticket, and every one before it, has
    // finished; at once for 0. Never call it holding the Vulkan mutex.
    void wait(ReplayTicket ticket);
    // Waits for the last job queued so far; at once when none ever was.
    void wait_idle();

    // For the program's end: takes no new job, lets the replay thread finish
    // the one in hand (the queued ones are dropped) and joins it, waiting no
    // longer than the pre-exit hooks may. False when the thread did not end.
    // A thread queuing or waiting afterwards sleeps until the process ends;
    // the exiting thread itself is refused at once.
    bool stop_for_exit();

    bool threaded() const { return threaded_; }
    ReplayTicket last_issued();
    ReplayTicket last_finished();

private:
    struct Entry {
        ReplayTicket ticket;
        ReplayJob job;
    };
    void run();

    void lock();
    void unlock();

    const bool threaded_;
    void* lock_ = nullptr; // an SRW lock over the deque and the flags
    std::deque<Entry> jobs_;
    std::atomic<ReplayTicket> issued_{0};
    std::atomic<ReplayTicket> finished_{0};
    // Grows with every job queued and at the stop: the replay thread sleeps
    // on it when the deque is empty.
    std::atomic<uint64_t> posted_{0};
    // Who sleeps, so that a handoff with nobody asleep makes no wake call.
    std::atomic<uint32_t> worker_asleep_{0};
    std::atomic<uint32_t> waiters_{0};
    bool started_ = false;
    bool stopping_ = false;
    std::atomic<bool> exiting_{false};
    std::atomic<uint32_t> worker_id_{0};
    std::atomic<bool> worker_ended_{false};
    std::thread thread_;
};

// The process's queue; NX_REPLAY_THREAD decides once whether it is threaded.
ReplayQueue& replay_queue();

ReplayTicket enqueue_replay_job(ReplayJob job);
void wait_replay_ticket(ReplayTicket ticket);
void wait_replay_idle();
// The process queue's stop_for_exit (a pre-exit hook).
bool stop_replay_queue_for_exit();

} // namespace nx::nvn
