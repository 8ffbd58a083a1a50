#pragma once
// Frame-rate choices and the rules that turn the settings, the monitor and the
// start-up override into the rates the present and movie paths run at.

#include <cstdint>
#include <optional>
#include <string>

namespace nx::settings {

// Current mode of a monitor.
struct MonitorMode {
    std::int32_t refresh_hz = 60;
    std::int32_t width = 1280;
    std::int32_t height = 720;
};

// The largest of 720, 1080, 1440 and 2160 the mode holds at 16:9.
std::int32_t monitor_cap(std::int32_t width, std::int32_t height);

// The cap when fullscreen, when the request is 0 or when it reaches the cap;
// else the request.
std::int32_t window_height_for_cap(std::int32_t cap, bool fullscreen, std::int32_t requested);

// Next (direction > 0) or previous (< 0) choice of 30, 60, 120, 240 and
// unlimited (0).
std::int32_t step_frame_rate(std::int32_t rate, std::int32_t direction);

struct EffectiveRates {
    std::int32_t target = 60;       // 0 = unlimited
    std::int32_t interpolation = 0; // 0 = off
};

// override_rate: -1 none, 0 unlimited, else a rate.
EffectiveRates effective_rates(std::int32_t override_rate, std::int32_t fps,
                               std::int32_t movie_interpolation, std::int32_t refresh_hz);

// The start-up frame-rate override from the values of NX_NO_FRAME_LIMIT and
// VORELIN_REFRESH_RATE (nullopt: not set).
std::int32_t frame_rate_override(const std::optional<std::string>& no_frame_limit,
                                 const std::optional<std::string>& refresh_rate);

} // namespace nx::settings
