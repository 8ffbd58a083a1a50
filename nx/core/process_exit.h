// Ending the process while other threads may still run.
#pragma once

#include <cstdint>

namespace nx {

inline constexpr int kExitStartup = 2;
inline constexpr int kExitMissingTarget = 3; // also internal consistency checks
inline constexpr int kExitRuntime = 4;
inline constexpr int kExitGuestTrap = 5;

// From a fatal runtime path (the caller has printed its one line): flushes the
// streams and ends with the status at once, running no exit-time code.
[[noreturn]] void end_process(int status);

// The program's own end: runs the pre-exit hooks, then what a process exit
// runs in the C runtime (atexit handlers, static destructors, the streams
// flushed), then ends with the status at once. Any thread may call it, also
// one that holds locks the hooks' threads wait for: the hooks get
// kPreExitBoundMs in all, after which they are abandoned (one line on
// standard error) and the exit goes on without them. A second call, from any
// thread, only ends the process.
[[noreturn]] void finish_process(int status);

// What a unit must do before the static destructors run: stop the threads
// that use its process-wide state. Hooks run once, in reverse order of
// registration, one after another on a thread of their own (so that a hook
// never runs on the thread it may have to wait for).
using PreExitHook = void (*)();
// At most kMaxPreExitHooks; safe from static initialisers.
void add_pre_exit_hook(PreExitHook hook);
inline constexpr int kMaxPreExitHooks = 32;
inline constexpr uint32_t kPreExitBoundMs = 2000;

// The thread that called finish_process first (0 before): a hook never waits
// for it, since it waits for the hooks.
uint32_t exiting_thread_id();
bool exit_started();
// The calling thread called finish_process.
bool on_exiting_thread();
// Waits until `done()` or the hooks' time is up (polling: the program's end
// is no hot path); whether done.
bool wait_before_exit(bool (*done)(void*), void* context);
template <typename F> bool wait_before_exit(F&& done) {
    return wait_before_exit([](void* f) { return (*static_cast<F*>(f))(); }, &done);
}
// For a thread that reaches a unit already stopped for the program's end:
// sleeps until the process ends, so that it touches nothing the static
// destructors destroy.
[[noreturn]] void park_until_exit();

} // namespace nx
