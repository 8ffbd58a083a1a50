#include "nx/core/process_exit.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace nx {

void end_process(int status) {
    std::fflush(nullptr);
    // ExitProcess first kills the other threads wherever they stand, then runs
    // every module's detach code and TLS callbacks on this one. A guest,
    // replay or audio thread killed inside the heap or the C runtime leaves
    // its lock taken, and under Wine that code then waits on it forever (the
    // process hangs with one thread left). Ending here runs nothing after the
    // threads stop: the streams are flushed, and user files are written
    // atomically when they change, never at exit.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    std::_Exit(status); // not reached
}

} // namespace nx
