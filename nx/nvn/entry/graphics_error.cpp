#include "nx/nvn/entry/graphics_error.h"

#include <cstdarg>
#include <cstdio>

#include "nx/core/console.h"
#include <windows.h>

namespace nx::nvn {

void fatal_graphics_error(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    nx::vprint_line(stderr, format, arguments);
    va_end(arguments);
    std::fflush(nullptr);
    // Ending at once, without library shutdown: other render threads may be
    // holding locks that an orderly exit would wait on.
    TerminateProcess(GetCurrentProcess(), 4);
    for (;;) Sleep(INFINITE);
}

std::string hex_address_string(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(value));
    return text;
}

} // namespace nx::nvn
