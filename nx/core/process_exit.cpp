#include "nx/core/process_exit.h"

#include <windows.h>

#include <process.h>

#include "nx/core/console.h"
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace nx {

// Neither ends through ExitProcess: it first kills the other threads wherever
// they stand, then runs every module's detach code and TLS callbacks on this
// one. A guest, replay or audio thread killed inside the heap or the C runtime
// leaves its lock taken, and under Wine that code then waits on it forever
// (the process hangs with one thread left). Ending with TerminateProcess runs
// nothing after the threads stop.

namespace {

// Plain words only: this state is read while the static destructors run.
PreExitHook g_hooks[kMaxPreExitHooks] = {};
std::atomic<int> g_hook_count{0};
std::atomic<uint32_t> g_exiting_thread{0};
std::atomic<uint64_t> g_deadline_ms{0};
// Set when the hooks' time ran out: a hook that returns late starts no other.
std::atomic<bool> g_abandoned{false};
// A hook's wait ran out: the hooks after it still run (what they stop does
// not need what did not stop), but the exit says so.
std::atomic<bool> g_gave_up{false};
static_assert(std::is_trivially_destructible_v<std::atomic<uint64_t>>);

DWORD WINAPI run_pre_exit_hooks(void*) {
    const int count = g_hook_count.load(std::memory_order_acquire);
    for (int i = (count < kMaxPreExitHooks ? count : kMaxPreExitHooks) - 1; i >= 0; --i) {
        if (g_abandoned.load()) break;
        const PreExitHook hook = __atomic_load_n(&g_hooks[i], __ATOMIC_ACQUIRE);
        if (hook) hook();
    }
    return 0;
}

void run_hooks_bounded() {
    if (g_hook_count.load(std::memory_order_acquire) == 0) return;
    g_deadline_ms.store(GetTickCount64() + kPreExitBoundMs);
    const HANDLE runner = CreateThread(nullptr, 0, &run_pre_exit_hooks, nullptr, 0, nullptr);
    if (!runner) {
        nx::print(stderr,
                  "nx: the pre-exit hooks could not start (error %lu); exiting "
                  "without them\n",
                  GetLastError());
        return;
    }
    // A little past the hooks' own bound, so that a hook whose wait ran out
    // can still return and end the runner.
    if (WaitForSingleObject(runner, kPreExitBoundMs + 500) != WAIT_OBJECT_0)
        g_abandoned.store(true);
    if (g_abandoned.load() || g_gave_up.load()) {
        nx::print(stderr,
                  "nx: the threads were not stopped within %u ms of the program's "
                  "end; exiting without them\n",
                  static_cast<unsigned>(kPreExitBoundMs));
    }
    CloseHandle(runner);
}

} // namespace

void add_pre_exit_hook(PreExitHook hook) {
    // The slot is taken before it is filled: the runner skips a slot still
    // empty.
    const int i = g_hook_count.fetch_add(1);
    if (i >= kMaxPreExitHooks) {
        nx::print(stderr, "nx: more than %d pre-exit hooks\n", kMaxPreExitHooks);
        end_process(kExitMissingTarget);
    }
    __atomic_store_n(&g_hooks[i], hook, __ATOMIC_RELEASE);
}

uint32_t exiting_thread_id() {
    return g_exiting_thread.load();
}

bool exit_started() {
    return g_exiting_thread.load() != 0;
}

bool on_exiting_thread() {
    return g_exiting_thread.load() == GetCurrentThreadId();
}

bool wait_before_exit(bool (*done)(void*), void* context) {
    for (;;) {
        if (done(context)) return true;
        const uint64_t deadline = g_deadline_ms.load();
        if (g_abandoned.load() || (deadline != 0 && GetTickCount64() >= deadline)) {
            g_gave_up.store(true);
            return false;
        }
        Sleep(1);
    }
}

void park_until_exit() {
    for (;;) Sleep(INFINITE);
}

void end_process(int status) {
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    std::_Exit(status); // not reached
}

void finish_process(int status) {
    uint32_t first = 0;
    if (!g_exiting_thread.compare_exchange_strong(first, GetCurrentThreadId())) {
        // Again, from an atexit handler or from another thread while the
        // first call runs: the exit code must not run twice.
        end_process(status);
    }
    run_hooks_bounded();
    _cexit(); // atexit handlers (the call trace's report) and static destructors; streams flushed
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    std::_Exit(status); // not reached
}

} // namespace nx
