// Sleeping and the monotonic clock.
#include "nx/core/os.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <windows.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace nx::os {
namespace {

// The thread's timer lives in a Win32 TLS slot, not in a thread_local: a
// thread_local's destructor would run after its emulated block was freed and
// close whatever handle value the freed memory holds. The module's TLS
// callback closes it instead, while the slot still holds it; the slot belongs
// to the thread, not to the fiber running, so a thread that sleeps on several
// fibers makes one timer and gives it back once.
void* const kNoTimer = reinterpret_cast<void*>(uintptr_t{1}); // tried, or closed early

std::atomic<DWORD> timer_slot_index{TLS_OUT_OF_INDEXES};

DWORD timer_slot() {
    static const DWORD slot = [] {
        const DWORD index = TlsAlloc();
        timer_slot_index.store(index, std::memory_order_release);
        return index;
    }();
    return slot;
}

void NTAPI close_timer_at_thread_exit(PVOID, DWORD reason, PVOID) {
    if (reason != DLL_THREAD_DETACH) return;
    const DWORD slot = timer_slot_index.load(std::memory_order_acquire);
    if (slot == TLS_OUT_OF_INDEXES) return;
    void* timer = TlsGetValue(slot);
    if (timer && timer != kNoTimer) CloseHandle(timer);
}

// Between the C runtime's first and last TLS callbacks, so the loader calls it
// at every thread exit of the module linking this file.
extern "C" __attribute__((section(".CRT$XLN"), used))
const PIMAGE_TLS_CALLBACK nx_close_sleep_timer_callback = close_timer_at_thread_exit;

HANDLE thread_sleep_timer() {
    const DWORD slot = timer_slot();
    if (slot == TLS_OUT_OF_INDEXES) return nullptr;
    void* timer = TlsGetValue(slot);
    if (timer == kNoTimer) return nullptr;
    if (timer) return timer;
    timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                   SYNCHRONIZE | TIMER_MODIFY_STATE);
    TlsSetValue(slot, timer ? timer : kNoTimer);
    return timer;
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
    const DWORD slot = timer_slot_index.load(std::memory_order_acquire);
    if (slot == TLS_OUT_OF_INDEXES) return;
    void* timer = TlsGetValue(slot);
    if (!timer || timer == kNoTimer) return;
    CloseHandle(timer);
    TlsSetValue(slot, kNoTimer);
}

void* current_sleep_timer() {
    const DWORD slot = timer_slot_index.load(std::memory_order_acquire);
    if (slot == TLS_OUT_OF_INDEXES) return nullptr;
    void* timer = TlsGetValue(slot);
    return timer == kNoTimer ? nullptr : timer;
}

uint64_t monotonic_ns() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const unsigned __int128 product = static_cast<unsigned __int128>(clock_multiplier()) *
                                      static_cast<uint64_t>(counter.QuadPart);
    return static_cast<uint64_t>(product >> 32);
}

} // namespace nx::os
