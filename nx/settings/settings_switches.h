#pragma once
// Environment switches the settings store reads, each once, on first use.

#include <optional>
#include <string>

namespace nx::settings {

// NX_NO_FRAME_LIMIT: present (any value) lifts the frame cap.
const std::optional<std::string>& no_frame_limit_switch();

// VORELIN_REFRESH_RATE: a fixed target rate from 31 to 360.
const std::optional<std::string>& refresh_rate_switch();

// Reads a variable now; nullopt when it is not set.
std::optional<std::string> read_environment(const char* name);

} // namespace nx::settings
