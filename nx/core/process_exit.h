// Ending the process from a fatal runtime path: the caller has printed its one
// line; this flushes the streams and ends with the fixed status.
#pragma once

namespace nx {

inline constexpr int kExitStartup = 2;
inline constexpr int kExitMissingTarget = 3; // also internal consistency checks
inline constexpr int kExitRuntime = 4;
inline constexpr int kExitGuestTrap = 5;

[[noreturn]] void end_process(int status);

} // namespace nx
