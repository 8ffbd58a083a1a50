#include "tweenmill/fatal.h"

#include <cstdarg>
#include <cstdio>

#include <windows.h>

namespace tweenmill {

void fatal_error(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "tweenmill: %s\n", line);
    std::fflush(stderr);
    ExitProcess(4);
}

} // namespace tweenmill
