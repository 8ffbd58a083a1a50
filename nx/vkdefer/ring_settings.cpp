#include "nx/vkdefer/ring_settings.h"

#include <limits>

namespace nx::vkdefer {

int32_t read_decimal_int32(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Kept in 64 bits and stopped at the first step past the 32-bit range,
    // which saturates whatever digits follow.
    constexpr int64_t limit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude >= limit) {
            magnitude = limit;
            break;
        }
    }
    if (negative) return static_cast<int32_t>(-magnitude);
    return static_cast<int32_t>(magnitude >= limit ? limit - 1 : magnitude);
}

RingSettings ring_settings_from(const RingSwitchText& text) {
    RingSettings settings;
    // A negative setting wraps to a threshold no publication reaches.
    if (text.wake_threshold)
        settings.wake_threshold =
            static_cast<uint64_t>(int64_t{read_decimal_int32(*text.wake_threshold)} * 64);
    if (text.spin_count) settings.spin_count = read_decimal_int32(*text.spin_count);
    settings.caller_executes = !(text.caller_executes && !text.caller_executes->empty() &&
                                 (*text.caller_executes)[0] == '0');
    return settings;
}

} // namespace nx::vkdefer
