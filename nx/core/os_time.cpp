// Sleeping and the monotonic clock.
#include "nx/core/os.h"

#include <chrono>
#include <thread>

#include <windows.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace nx::os {
namespace {

// The thread's timer; its destructor is the thread-exit callback. It closes
// its own member: reaching the thread-local through close_sleep_timer() while
// the thread's locals are being destroyed would make a fresh, empty copy and
// leave the timer open.
struct SleepTimer {
    HANDLE handle = nullptr;
    bool creation_attempted = false;
    ~SleepTimer() {
        if (handle) CloseHandle(handle);
    }
};

thread_local SleepTimer tls_sleep_timer;

HANDLE thread_sleep_timer() {
    SleepTimer& timer = tls_sleep_timer;
    if (!timer.creation_attempted) {
        timer.creation_attempted = true;
        timer.handle =
            CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                   SYNCHRONIZE | TIMER_MODIFY_STATE);
    }
    return timer.handle;
}

bool sleep_on_timer(HANDLE timer, int64_t ns) {
    LARGE_INTEGER due;
    due.QuadPart = sleep_due_time_100ns(ns);
    if (!SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) return false;
    return WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0;
}

uint64_t clock_multiplier() {
    // Fixed point 32.32 nanoseconds per counter tick; the counter frequency is
    // fixed at boot, so one computation serves the whole process.
    static const uint64_t multiplier = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        const unsigned __int128 scaled = static_cast<unsigned __int128>(1000000000u) << 32;
        return static_cast<uint64_t>(scaled / static_cast<uint64_t>(frequency.QuadPart));
    }();
    return multiplier;
}

} // namespace

void sleep_ns(int64_t ns) {
    if (ns < 1) return;
    HANDLE timer = thread_sleep_timer();
    if (timer && sleep_on_timer(timer, ns)) return;
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

void close_sleep_timer() {
    SleepTimer& timer = tls_sleep_timer;
    if (timer.handle) {
        CloseHandle(timer.handle);
        timer.handle = nullptr;
    }
}

void* current_sleep_timer() {
    return tls_sleep_timer.handle;
}

uint64_t monotonic_ns() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const unsigned __int128 product = static_cast<unsigned __int128>(clock_multiplier()) *
                                      static_cast<uint64_t>(counter.QuadPart);
    return static_cast<uint64_t>(product >> 32);
}

} // namespace nx::os
