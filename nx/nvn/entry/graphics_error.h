// The renderer's fatal error and address formatting for its log lines.
#pragma once

#include <cstdint>
#include <string>

#include <cstdio> // the printf format family of the C library in use

namespace nx::nvn {

// Writes the message and a newline to standard error and ends the process
// with exit status 4. Verification mismatches, failed resource creation and
// impossible graphics state end here.
[[noreturn]] void fatal_graphics_error(const char* format, ...)
    __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));

// "%#llx" of the value: 0 gives "0", 0x7000000000 gives "0x7000000000".
std::string hex_address_string(uint64_t value);

} // namespace nx::nvn
