/*
 * Runs jobs one at a time in ticket order on a worker thread, or directly in the caller when not
 * threaded. One mutex guards the job list, both ticket counters and the flags; `work_` wakes the
 * worker and `done_` wakes the waiters. Since a single worker takes jobs from the front, one
 * finished number tells the state of every earlier ticket.
 */
#include "nx/nvn/vulkan/replay_queue.h"

#include "nx/core/os.h"
#include "nx/nvn/vulkan/switches.h"

namespace nx::nvn {

ReplayQueue::ReplayQueue(bool threaded) : threaded_(threaded) {}

ReplayQueue::~ReplayQueue() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so the worker cannot miss it between testing its condition and
        // going to sleep.
        stopping_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
}

ReplayTicket ReplayQueue::enqueue(ReplayJob job) {
    if (!threaded_) {
        job();
        return 0;
    }
    ReplayTicket ticket;
    {
        std::lock_guard lock(mutex_);
        if (!started_) {
            thread_ = std::thread([this] { run(); });
            started_ = true;
        }
        // Numbered and queued under one lock, so list order and ticket order agree even with
        // several callers.
        ticket = ++issued_;
        jobs_.push_back({ticket, std::move(job)});
    }
    work_.notify_one();
    return ticket;
}

void ReplayQueue::run() {
    nx::os::set_thread_name("nvn replay");
    for (;;) {
        Entry entry;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
            // Stopping counts only once the list is empty, so jobs queued before destruction still
            // run.
            if (jobs_.empty()) return;
            entry = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Run without the mutex, so other threads can enqueue and a job may itself enqueue. The
        // job's captures are destroyed at the end of this pass, after waiters have been notified.
        entry.job();
        {
            std::lock_guard lock(mutex_);
            finished_ = entry.ticket;
        }
        done_.notify_all();
    }
}

void ReplayQueue::wait(ReplayTicket ticket) {
    if (ticket == 0) return;
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return finished_ >= ticket; });
}

void ReplayQueue::wait_idle() {
    ReplayTicket last;
    {
        // The lock is dropped before `wait`, which takes the same non-recursive mutex. Jobs queued
        // after this snapshot are not waited for.
        std::lock_guard lock(mutex_);
        last = issued_;
    }
    wait(last);
}

ReplayTicket ReplayQueue::last_issued() {
    std::lock_guard lock(mutex_);
    return issued_;
}

ReplayTicket ReplayQueue::last_finished() {
    std::lock_guard lock(mutex_);
    return finished_;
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

} // namespace nx::nvn
