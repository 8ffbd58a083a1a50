/*
 * Formats short text, finds the host bytes behind a GPU range and parses number lists, as three
 * independent helpers without shared state. Each answers input it cannot fully handle with a
 * shortened or empty result, so callers check what came back.
 */
#include "nx/nvn/diag/trace_text.h"

#include "nx/nvn/resources/memory_pool.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace nx::nvn {

std::string trace_format(const char* fmt, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    // vsnprintf returns the untruncated length, so it is capped at what the buffer holds: 1500
    // yields 1023 characters.
    return n < 0 ? std::string() : std::string(buffer, std::min<size_t>(n, sizeof buffer - 1));
}

const uint8_t* pool_view(uint64_t gpu, uint64_t size, uint64_t& available) {
    available = 0;
    if (gpu == 0 || size == 0) return nullptr;
    const HostRange r = gpu_address_to_host_range(gpu);
    if (r.host == 0) return nullptr;
    // Clipped to the pool's end: 256 bytes asked with 64 left gives 64, so readers must bound by
    // this, not by size.
    available = std::min(size, r.bytes_left);
    return reinterpret_cast<const uint8_t*>(r.host);
}

std::vector<uint64_t> parse_number_list(const std::string& text, int base) {
    // The end of the text counts as a separator, which lets the last number pass the check below.
    const auto separator = [&](size_t i) {
        return i >= text.size() || text[i] == ',' ||
               std::isspace(static_cast<unsigned char>(text[i]));
    };
    std::vector<uint64_t> list;
    size_t i = 0;
    for (;;) {
        while (i < text.size() && separator(i)) ++i;
        if (i >= text.size()) break;
        size_t start = i;
        if (base == 16 && (text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0))
            start += 2;
        size_t end = start;
        uint64_t value = 0;
        const size_t digits = base == 16 ? 16 : 19; // no item wraps
        for (; end < text.size() && end - start < digits; ++end) {
            const int c = std::tolower(static_cast<unsigned char>(text[end]));
            const int d = std::isdigit(c)                        ? c - '0'
                          : (base == 16 && c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                                 : -1;
            if (d < 0) break;
            value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        }
        // In base 10, "10,2x,30" yields only 10; a 20-digit item also stops here, its last digit
        // being no separator.
        if (end == start || !separator(end)) break;
        list.push_back(value);
        i = end;
    }
    return list;
}

} // namespace nx::nvn
