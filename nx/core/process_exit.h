// Ending the process, from a fatal runtime path (the caller has printed its one
// line) or at the program's end while guest threads still run: this flushes
// the streams and ends with the status at once, running no exit-time code.
#pragma once

namespace nx {

inline constexpr int kExitStartup = 2;
inline constexpr int kExitMissingTarget = 3; // also internal consistency checks
inline constexpr int kExitRuntime = 4;
inline constexpr int kExitGuestTrap = 5;

[[noreturn]] void end_process(int status);

} // namespace nx
