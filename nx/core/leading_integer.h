// The leading-integer form of number switches: optional blanks, an optional
// sign and the digits that follow; whatever comes after them is ignored, and
// text without digits reads as 0. Unlike parse_decimal, "1e3" is 1 here.
//
// Free of the platform's headers so that code also built natively (the
// thread pools' sanitizer runs) reads its numbers the same way.
#pragma once

#include <cstdint>
#include <limits>

namespace nx::env {

// Saturates at the ends of int64_t rather than wrapping on a long run of
// digits, so "99999999999999999999" still clamps to the top of a range.
inline int64_t parse_leading_integer(const char* text) {
    if (!text) return 0;
    while (*text == ' ' || *text == '\t') ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const uint64_t digit = static_cast<uint64_t>(*text - '0');
        magnitude = magnitude > (limit + 1 - digit) / 10 ? limit + 1 : magnitude * 10 + digit;
    }
    if (negative)
        return magnitude > limit ? std::numeric_limits<int64_t>::min()
                                 : -static_cast<int64_t>(magnitude);
    return magnitude > limit ? std::numeric_limits<int64_t>::max()
                             : static_cast<int64_t>(magnitude);
}

// The leading integer of a set, non-empty value clamped to low..high;
// fallback when the value is missing or empty.
inline int64_t leading_integer_or(const char* text, int64_t fallback, int64_t low, int64_t high) {
    if (!text || !*text) return fallback;
    const int64_t number = parse_leading_integer(text);
    return number < low ? low : number > high ? high : number;
}

} // namespace nx::env
