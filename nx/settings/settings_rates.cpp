/*
 * Works out the window height and the frame rates from monitor data, settings and optional
 * override texts. The functions keep no state; the result of frame_rate_override is meant as the
 * first argument of effective_rates, where -1 means no override and a target of 0 means no limit.
 */
#include "nx/settings/settings_rates.h"

#include <algorithm>

namespace nx::settings {

// Both sides must reach a step, so 3440 by 1440 gives 1440, while an upright 1080 by 1920 falls to
// 720.
std::int32_t monitor_cap(std::int32_t w, std::int32_t h) {
    if (h >= 2160 && w >= 3840) return 2160;
    if (h >= 1440 && w >= 2560) return 1440;
    if (h >= 1080 && w >= 1920) return 1080;
    return 720;
}

std::int32_t window_height_for_cap(std::int32_t cap, bool fullscreen, std::int32_t requested) {
    if (fullscreen || requested == 0 || requested >= cap) return cap;
    return requested;
}

// 0 sits above 240 as the top step, so going up from 240 gives 0 and going down from 0 gives 240.
// A rate between steps moves to its neighbour: 75 goes to 120 or 60.
std::int32_t step_frame_rate(std::int32_t rate, std::int32_t direction) {
    if (direction > 0) {
        if (rate == 0) return 0;
        if (rate < 30) return 30;
        if (rate < 60) return 60;
        if (rate < 120) return 120;
        if (rate < 240) return 240;
        return 0;
    }
    if (direction == 0) return rate;
    if (rate == 0 || rate > 240) return 240;
    if (rate > 120) return 120;
    if (rate > 60) return 60;
    return 30;
}

EffectiveRates effective_rates(std::int32_t override_rate, std::int32_t fps,
                               std::int32_t movie_interpolation, std::int32_t refresh) {
    EffectiveRates rates;
    if (override_rate != -1)
        rates.target = override_rate;
    else if (fps != -1)
        rates.target = fps;
    else
        rates.target = refresh > 240 ? 0 : refresh < 31 ? 30 : refresh;

    if (movie_interpolation != -1) {
        rates.interpolation = movie_interpolation;
    } else {
        std::int32_t base = override_rate != -1 ? override_rate
                            : fps != -1         ? fps
                                                : std::max(refresh, 30);
        // Without a limit there is no rate to aim at, so the refresh rate stands in. With fps 0 at
        // 144 Hz, the target is 0 and interpolation 144.
        if (base == 0) base = refresh;
        rates.interpolation = base < 31 ? 0 : std::min(base, 240);
    }
    return rates;
}

std::int32_t frame_rate_override(const std::optional<std::string>& no_frame_limit,
                                 const std::optional<std::string>& refresh_rate) {
    if (no_frame_limit) return 0;
    if (!refresh_rate) return -1;
    const std::string& text = *refresh_rate;
    if (text.empty()) return 30;
    // Saturates above the range, so a long run of digits cannot overflow while
    // leading zeros still read as the number they write.
    std::int32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 30;
        value = std::min(value * 10 + (c - '0'), 1000);
    }
    return value >= 31 && value <= 360 ? value : 30;
}

} // namespace nx::settings
