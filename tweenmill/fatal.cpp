#include "tweenmill/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "nx/core/console.h"
#include <windows.h>

namespace tweenmill {

void fatal_error(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    nx::print(stderr, "tweenmill: %s\n", line);
    std::fflush(stderr);
    // Not ExitProcess: it kills the other threads and then runs detach code that
    // can wait forever on a lock one of them held (seen under Wine).
    TerminateProcess(GetCurrentProcess(), 4);
    std::_Exit(4); // not reached
}

} // namespace tweenmill
