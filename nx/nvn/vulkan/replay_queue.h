// The replay queue: the host work behind the game's submits, fences and
// presents runs as jobs, in order, on one replay thread (or inline on the
// caller's thread when that is switched off). Each queued job gets a ticket
// that any thread can wait for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace nx::nvn {

// 1, 2, 3 ... in the order the jobs were queued; 0: the job ran inline.
using ReplayTicket = uint64_t;

// A move-only callable taking nothing and returning nothing. Calling an empty
// one throws std::bad_function_call.
class ReplayJob {
public:
    ReplayJob() = default;
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ReplayJob>>>
    ReplayJob(F&& f) : call_(std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(f))) {}
    ReplayJob(ReplayJob&&) noexcept = default;
    ReplayJob& operator=(ReplayJob&&) noexcept = default;

    explicit operator bool() const { return call_ != nullptr; }
    void operator()() {
        if (!call_) throw std::bad_function_call();
        call_->run();
    }

private:
    struct Callable {
        virtual ~Callable() = default;
        virtual void run() = 0;
    };
    template <typename F> struct Holder final : Callable {
        explicit Holder(F&& f) : f(std::move(f)) {}
        explicit Holder(const F& f) : f(f) {}
        void run() override { f(); }
        F f;
    };
    std::unique_ptr<Callable> call_;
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

    bool threaded() const { return threaded_; }
    ReplayTicket last_issued();
    ReplayTicket last_finished();

private:
    struct Entry {
        ReplayTicket ticket;
        ReplayJob job;
    };
    void run();

    const bool threaded_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<Entry> jobs_;
    ReplayTicket issued_ = 0;
    ReplayTicket finished_ = 0;
    bool started_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// The process's queue; NX_REPLAY_THREAD decides once whether it is threaded.
ReplayQueue& replay_queue();

ReplayTicket enqueue_replay_job(ReplayJob job);
void wait_replay_ticket(ReplayTicket ticket);
void wait_replay_idle();

} // namespace nx::nvn
