// The guest's system counter (CNTPCT_EL0), which the guest assumes runs at
// 19.2 MHz, served from the host's performance counter.
#pragma once

#include <cstdint>

namespace nx {

inline constexpr uint64_t kSystemTickFrequency = 19'200'000;

// Host counter value scaled to guest ticks without intermediate overflow:
// whole seconds and the remainder are scaled apart. The result wraps modulo
// 2^64 only where the guest counter itself would.
constexpr uint64_t system_tick_from_counter(uint64_t count, uint64_t frequency) {
    const uint64_t seconds = count / frequency;
    const uint64_t rest = count % frequency;
    // rest < frequency, so the product needs at most 64 + 25 bits.
    const auto scaled_rest = static_cast<unsigned __int128>(rest) * kSystemTickFrequency;
    return seconds * kSystemTickFrequency + static_cast<uint64_t>(scaled_rest / frequency);
}

uint64_t read_system_tick();

} // namespace nx
