#include "nx/nvn/queue/replay_queue.h"

#include "nx/core/os.h"
#include "nx/core/process_exit.h"
#include "nx/nvn/queue/word_wait.h"
#include "nx/nvn/vulkan/switches.h"

#include <windows.h>

namespace nx::nvn {

static_assert(sizeof(SRWLOCK) == sizeof(void*));

ReplayQueue::ReplayQueue(bool threaded) : threaded_(threaded) {}

ReplayQueue::~ReplayQueue() {
    lock();
    stopping_ = true;
    posted_.fetch_add(1, std::memory_order_release);
    unlock();
    wake_one_word_waiter(posted_);
    if (thread_.joinable()) thread_.join();
}

void ReplayQueue::lock() {
    AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&lock_));
}

void ReplayQueue::unlock() {
    ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&lock_));
}

namespace {

// A job that comes after the stop: the exiting thread's is kept, never run
// nor destroyed (its captures may own what the static destructors already
// took apart); any other thread sleeps until the end.
ReplayTicket refuse_after_exit(ReplayJob& job) {
    if (!nx::on_exiting_thread()) nx::park_until_exit();
    new ReplayJob(std::move(job));
    return 0;
}

} // namespace

ReplayTicket ReplayQueue::enqueue(ReplayJob job) {
    if (exiting_.load(std::memory_order_acquire)) return refuse_after_exit(job);
    if (!threaded_) {
        job();
        return 0;
    }
    lock();
    if (exiting_.load(std::memory_order_relaxed)) {
        unlock();
        return refuse_after_exit(job);
    }
    if (!started_) {
        thread_ = std::thread([this] { run(); });
        started_ = true;
    }
    const ReplayTicket ticket = issued_.load(std::memory_order_relaxed) + 1;
    jobs_.push_back({ticket, std::move(job)});
    issued_.store(ticket, std::memory_order_release);
    posted_.fetch_add(1);
    unlock();
    if (worker_asleep_.load()) wake_one_word_waiter(posted_);
    return ticket;
}

void ReplayQueue::run() {
    nx::os::set_thread_name("nvn replay");
    worker_id_.store(GetCurrentThreadId());
    for (;;) {
        Entry entry{};
        lock();
        if (exiting_.load(std::memory_order_relaxed)) {
            unlock();
            worker_ended_.store(true, std::memory_order_release);
            return;
        }
        const bool have = !jobs_.empty();
        if (have) {
            entry = std::move(jobs_.front());
            jobs_.pop_front();
        }
        const bool stop = !have && stopping_;
        // Read under the lock: a job queued after it changes the word, so
        // the sleep below cannot miss it.
        const uint64_t seen = posted_.load(std::memory_order_acquire);
        unlock();
        if (stop) return;
        if (!have) {
            worker_asleep_.store(1);
            wait_word_changed(posted_, seen);
            worker_asleep_.store(0);
            continue;
        }
        entry.job();
        finished_.store(entry.ticket);
        if (waiters_.load()) wake_word_waiters(finished_);
    }
}

void ReplayQueue::wait(ReplayTicket ticket) {
    if (ticket == 0 || finished_.load(std::memory_order_acquire) >= ticket) return;
    // A dropped job never finishes: the exiting thread must not wait for it.
    if (exiting_.load(std::memory_order_acquire) && nx::on_exiting_thread()) return;
    // Counted before the word is read again, so the replay thread's store of
    // the ticket either is seen here or sees the count and wakes.
    waiters_.fetch_add(1);
    wait_word_reaches(finished_, ticket);
    waiters_.fetch_sub(1);
}

void ReplayQueue::wait_idle() {
    wait(issued_.load(std::memory_order_acquire));
}

bool ReplayQueue::stop_for_exit() {
    lock();
    exiting_.store(true, std::memory_order_release);
    const bool started = started_;
    posted_.fetch_add(1, std::memory_order_release);
    unlock();
    wake_one_word_waiter(posted_);
    if (!started) return true;
    // Called finish_process from a job: it runs no other and never returns
    // here, and it waits for this hook.
    if (worker_id_.load() == nx::exiting_thread_id()) return true;
    if (!nx::wait_before_exit([this] { return worker_ended_.load(std::memory_order_acquire); }))
        return false;
    thread_.join();
    return true;
}

ReplayTicket ReplayQueue::last_issued() {
    return issued_.load(std::memory_order_acquire);
}

ReplayTicket ReplayQueue::last_finished() {
    return finished_.load(std::memory_order_acquire);
}

ReplayQueue& replay_queue() {
    // Never destroyed: the replay thread may still be waiting on it while the
    // process runs its exit handlers.
    static ReplayQueue* const queue = new ReplayQueue(replay_thread_requested());
    return *queue;
}

ReplayTicket enqueue_replay_job(ReplayJob job) {
    return replay_queue().enqueue(std::move(job));
}

void wait_replay_ticket(ReplayTicket ticket) {
    replay_queue().wait(ticket);
}

void wait_replay_idle() {
    replay_queue().wait_idle();
}

bool stop_replay_queue_for_exit() {
    return replay_queue().stop_for_exit();
}

} // namespace nx::nvn
