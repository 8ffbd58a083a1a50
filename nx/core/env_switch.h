// The reading forms of environment switches. Each subsystem keeps its own
// switches in one small file and reads every switch through one of these.
//
// Header-only so that libraries below the core (the graphics entry layer) can
// read switches without linking it.
#pragma once

#include "nx/core/leading_integer.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace nx::env {

// The value of a variable now; nullopt when it is not set, "" when it is set
// empty. The process environment comes first: SetEnvironmentVariable writes
// only there, _putenv writes there too. The C runtime's copy is the fallback,
// so a value only it holds is still seen.
inline std::optional<std::string> value(const char* name) {
    std::vector<char> buffer(64);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n =
            GetEnvironmentVariableA(name, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            if (GetLastError() != ERROR_ENVVAR_NOT_FOUND) return std::string();
            const char* runtime = std::getenv(name);
            if (runtime) return std::string(runtime);
            return std::nullopt;
        }
        if (n < buffer.size()) return std::string(buffer.data(), n);
        buffer.resize(n + 1);
    }
}

// Set to anything, an empty value included.
inline bool present(const char* name) {
    return value(name).has_value();
}

// First character of the value; '\0' when unset or empty. Switches that pick
// a mode by one character read it through this.
inline char first_character(const char* name) {
    const std::optional<std::string> v = value(name);
    return v && !v->empty() ? (*v)[0] : '\0';
}

// On unless the value is exactly "0" ("00" and "" leave it on).
inline bool on_unless_exactly_zero(const char* name) {
    const std::optional<std::string> v = value(name);
    return !(v && *v == "0");
}

// On unless the value begins with the digit 0.
inline bool on_unless_leading_zero(const char* name) {
    return first_character(name) != '0';
}

// On only when the value is exactly "1".
inline bool on_when_exactly_one(const char* name) {
    const std::optional<std::string> v = value(name);
    return v && *v == "1";
}

// On when the variable is absent or exactly "1"; any other value, an empty
// one included, turns it off. Features that are on by default but must be
// turned off by nothing less deliberate than a value read this way.
inline bool on_when_absent_or_exactly_one(const char* name) {
    const std::optional<std::string> v = value(name);
    return !v || *v == "1";
}

// On only when the value begins with "1".
inline bool on_when_leading_one(const char* name) {
    return first_character(name) == '1';
}

// A decimal number (fractions truncated) clamped to low..high; fallback when
// the text is missing, empty or does not start with a number. Anything not
// above low, NaN included, is low.
inline int64_t parse_decimal(const char* text, int64_t fallback, int64_t low, int64_t high) {
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const double number = std::strtod(text, &end);
    if (end == text) return fallback;
    if (!(number > static_cast<double>(low))) return low;
    if (number > static_cast<double>(high)) return high;
    return static_cast<int64_t>(number);
}

inline int64_t decimal(const char* name, int64_t fallback, int64_t low, int64_t high) {
    const std::optional<std::string> v = value(name);
    return parse_decimal(v ? v->c_str() : nullptr, fallback, low, high);
}

// The leading-integer form (nx/core/leading_integer.h), clamped.
inline int64_t leading_integer(const char* name, int64_t fallback, int64_t low, int64_t high) {
    const std::optional<std::string> v = value(name);
    return leading_integer_or(v ? v->c_str() : nullptr, fallback, low, high);
}

} // namespace nx::env
