#include "nx/core/process_exit.h"

#include <windows.h>

#include <process.h>

#include <cstdio>
#include <cstdlib>

namespace nx {

// Neither ends through ExitProcess: it first kills the other threads wherever
// they stand, then runs every module's detach code and TLS callbacks on this
// one. A guest, replay or audio thread killed inside the heap or the C runtime
// leaves its lock taken, and under Wine that code then waits on it forever
// (the process hangs with one thread left). Ending with TerminateProcess runs
// nothing after the threads stop.

void end_process(int status) {
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    std::_Exit(status); // not reached
}

void finish_process(int status) {
    _cexit(); // atexit handlers (the call trace's report) and static destructors; streams flushed
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    std::_Exit(status); // not reached
}

} // namespace nx
