// Ending the process while other threads may still run.
#pragma once

namespace nx {

inline constexpr int kExitStartup = 2;
inline constexpr int kExitMissingTarget = 3; // also internal consistency checks
inline constexpr int kExitRuntime = 4;
inline constexpr int kExitGuestTrap = 5;

// From a fatal runtime path (the caller has printed its one line): flushes the
// streams and ends with the status at once, running no exit-time code.
[[noreturn]] void end_process(int status);

// The program's own end: runs what a process exit runs in the C runtime
// (atexit handlers, static destructors, the streams flushed), then ends with
// the status at once.
[[noreturn]] void finish_process(int status);

} // namespace nx
