// The ring's settings from the text of its three switches, apart from the
// reading of the environment so that they can be checked for any value.
#pragma once

#include "nx/vkdefer/ring.h"

#include <cstdint>
#include <optional>
#include <string>

namespace nx::vkdefer {

// The switches' values as the environment holds them; nullopt when unset.
struct RingSwitchText {
    std::optional<std::string> wake_threshold;  // VORELIN_PARALLEL163, in units of 64 bytes
    std::optional<std::string> spin_count;      // VORELIN_PARALLEL163S
    std::optional<std::string> caller_executes; // VORELIN_PARALLEL164
};

// Leading blanks, an optional sign and decimal digits, as a signed 32-bit
// number (saturated); 0 when no digit leads.
int32_t read_decimal_int32(const std::string& text);

RingSettings ring_settings_from(const RingSwitchText& text);

} // namespace nx::vkdefer
