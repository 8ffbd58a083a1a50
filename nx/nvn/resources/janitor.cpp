#include "nx/nvn/resources/janitor.h"

#include "nx/core/process_exit.h"
#include "nx/nvn/resources/resources_switches.h"

#include <windows.h>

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
};

// Never destroyed: the thread runs until the process ends.
Janitor& janitor() {
    static Janitor* const instance = new Janitor;
    return *instance;
}

DWORD WINAPI janitor_main(void*) {
    Janitor& j = janitor();
    for (;;) {
        AcquireSRWLockExclusive(&j.lock);
        while (j.queue.empty()) SleepConditionVariableSRW(&j.job, &j.lock, INFINITE, 0);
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

} // namespace

bool janitor_enabled() {
    return nx::nvn::janitor_switch();
}

void post_janitor_job(JanitorJob job) {
    if (!janitor_enabled()) {
        job();
        return;
    }
    Janitor& j = janitor();
    AcquireSRWLockExclusive(&j.lock);
    if (!j.started) {
        HANDLE thread = CreateThread(nullptr, 0, &janitor_main, nullptr, 0, nullptr);
        if (!thread) {
            std::fprintf(stderr, "nvn: the janitor thread could not be started (error %lu)\n",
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
    AcquireSRWLockExclusive(&j.lock);
    while (!(flag & 1)) SleepConditionVariableSRW(&j.done, &j.lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&j.lock);
}

void set_janitor_flag(volatile uint8_t& flag) {
    __atomic_or_fetch(const_cast<uint8_t*>(&flag), 1, __ATOMIC_RELEASE);
}

bool janitor_started() {
    Janitor& j = janitor();
    AcquireSRWLockShared(&j.lock);
    const bool started = j.started;
    ReleaseSRWLockShared(&j.lock);
    return started;
}

} // namespace nx::nvn
