// What the diagnostics' text and buffer readers share: printf into a string,
// the host bytes of a GPU range inside its memory pool, and lists of numbers
// in switches.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

namespace nx::nvn {

std::string trace_format(const char* fmt, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));

// The host bytes of [gpu, gpu + size) that lie inside their pool: the pointer
// and in `available` how many there are; null (0) without a view.
const uint8_t* pool_view(uint64_t gpu, uint64_t size, uint64_t& available);

// Numbers of `base` (10 or 16, hexadecimal items may start with "0x")
// separated by commas or white space, up to the first item that is not
// wholly a number.
std::vector<uint64_t> parse_number_list(const std::string& text, int base);

} // namespace nx::nvn
