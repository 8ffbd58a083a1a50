#include "nx/nvn/resources/janitor.h"

#include "nx/core/os.h"
#include "nx/core/process_exit.h"
#include "nx/nvn/resources/resources_switches.h"

#include <windows.h>

#include "nx/core/console.h"
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>

namespace nx::nvn {

namespace {

struct Janitor {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE job = CONDITION_VARIABLE_INIT;
    CONDITION_VARIABLE done = CONDITION_VARIABLE_INIT;
    std::deque<JanitorJob> queue;
    bool started = false;
    std::atomic<bool> stopping{false};
    std::atomic<bool> ended{false};
    std::atomic<uint32_t> thread_id{0};
};

// Never destroyed: the thread runs until the process ends.
Janitor& janitor() {
    static Janitor* const instance = new Janitor;
    return *instance;
}

DWORD WINAPI janitor_main(void*) {
    nx::os::set_thread_name("nvn janitor");
    Janitor& j = janitor();
    j.thread_id.store(GetCurrentThreadId());
    for (;;) {
        AcquireSRWLockExclusive(&j.lock);
        while (j.queue.empty() && !j.stopping.load())
            SleepConditionVariableSRW(&j.job, &j.lock, INFINITE, 0);
        if (j.stopping.load()) {
            ReleaseSRWLockExclusive(&j.lock);
            j.ended.store(true, std::memory_order_release);
            return 0;
        }
        JanitorJob job = std::move(j.queue.front());
        j.queue.pop_front();
        ReleaseSRWLockExclusive(&j.lock);
        job();
        job = nullptr; // what the job holds goes before its waiters wake
        // Through the lock, so a waiter that found the flag clear under it
        // is already asleep on the done condition.
        AcquireSRWLockExclusive(&j.lock);
        ReleaseSRWLockExclusive(&j.lock);
        WakeAllConditionVariable(&j.done);
    }
}

// A job after the stop is never run nor destroyed (what it holds may be gone
// with the static destructors).
void refuse_after_exit(JanitorJob& job) {
    if (!nx::on_exiting_thread()) nx::park_until_exit();
    new JanitorJob(std::move(job));
}

} // namespace

bool janitor_enabled() {
    return nx::nvn::janitor_switch();
}

void post_janitor_job(JanitorJob job) {
    if (janitor().stopping.load()) return refuse_after_exit(job);
    if (!janitor_enabled()) {
        job();
        return;
    }
    Janitor& j = janitor();
    AcquireSRWLockExclusive(&j.lock);
    if (j.stopping.load()) {
        ReleaseSRWLockExclusive(&j.lock);
        return refuse_after_exit(job);
    }
    if (!j.started) {
        HANDLE thread = CreateThread(nullptr, 0, &janitor_main, nullptr, 0, nullptr);
        if (!thread) {
            nx::print(stderr, "nvn: the janitor thread could not be started (error %lu)\n",
                      GetLastError());
            nx::end_process(4);
        }
        CloseHandle(thread);
        j.started = true;
    }
    j.queue.push_back(std::move(job));
    ReleaseSRWLockExclusive(&j.lock);
    WakeConditionVariable(&j.job);
}

void wait_janitor_flag(const volatile uint8_t& flag) {
    for (int i = 0; i < 200; ++i) {
        if (flag & 1) return;
        SwitchToThread();
    }
    Janitor& j = janitor();
    // A dropped job sets no flag: the exiting thread does not wait for it.
    if (j.stopping.load() && nx::on_exiting_thread()) return;
    AcquireSRWLockExclusive(&j.lock);
    while (!(flag & 1)) SleepConditionVariableSRW(&j.done, &j.lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&j.lock);
}

void set_janitor_flag(volatile uint8_t& flag) {
    __atomic_or_fetch(const_cast<uint8_t*>(&flag), 1, __ATOMIC_RELEASE);
}

bool stop_janitor_for_exit() {
    Janitor& j = janitor();
    AcquireSRWLockExclusive(&j.lock);
    j.stopping.store(true);
    const bool started = j.started;
    ReleaseSRWLockExclusive(&j.lock);
    WakeAllConditionVariable(&j.job);
    if (!started) return true;
    return nx::wait_before_exit([&j] {
        return j.ended.load(std::memory_order_acquire) ||
               j.thread_id.load() == nx::exiting_thread_id();
    });
}

bool janitor_started() {
    Janitor& j = janitor();
    AcquireSRWLockShared(&j.lock);
    const bool started = j.started;
    ReleaseSRWLockShared(&j.lock);
    return started;
}

} // namespace nx::nvn
