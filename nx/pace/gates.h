// What every frame-rate gate woven into the game's functions relies on. The
// game's logic counts in 30 Hz frames; while presentation runs faster, a gate
// either holds a piece of per-frame logic to the frames that are ticks or
// turns a per-frame quantity into the time that actually elapsed. Gates read
// only the presentation flag, the tick-due flag, the game's pause flag and
// its frame time, afresh at every call. While the gate is closed (pacing off,
// or the game paused) every gate is transparent: the game's own 30 Hz code
// runs unchanged. Guest floats are tested on their bit patterns, so that the
// guest's floating-point modes cannot change a decision.
#pragma once

#include "nx/pace/clock.h"

#include <bit>
#include <cstdint>

namespace nx::pace {

inline constexpr uint64_t kGamePauseFlag = 0x7000d06360;      // bit 0 of a byte
inline constexpr uint64_t kGameFrameTime = 0x70031cc1e8;      // float seconds
inline constexpr uint32_t kNominalStepBits = 0x3D088889;      // 1/30 as a float
inline constexpr uint32_t kLongestFrameTimeBits = 0x3DCCCCCD; // 0.1f

// The game's pause flag: while set, the gates of the menus let the game's
// code run every frame.
inline bool game_paused() {
    return (*reinterpret_cast<const volatile uint8_t*>(kGamePauseFlag) & 1) != 0;
}

inline uint32_t game_frame_time_bits() {
    return *reinterpret_cast<const volatile uint32_t*>(kGameFrameTime);
}

// The duration of the game's current frame in seconds.
inline float game_frame_time() {
    return std::bit_cast<float>(game_frame_time_bits());
}

inline bool gate_open() {
    return presentation_flag() == 1 && !game_paused();
}

inline bool tick_frame() {
    return !gate_open() || tick_due() == 1;
}

// Finite and non-zero, either sign.
constexpr bool finite_nonzero_bits(uint32_t bits) {
    return ((bits - 1) & 0x7fffffffu) < 0x7f7fffffu;
}

// Finite, non-zero and positive.
constexpr bool positive_finite_bits(uint32_t bits) {
    return finite_nonzero_bits(bits) && bits + 0x7fffffffu > 0x7f7ffffeu;
}

// A frame time a gate may scale by: finite, not below zero (a negative zero
// is zero) and at most 0.1 s.
constexpr bool usable_frame_time_bits(uint32_t bits) {
    return bits <= kLongestFrameTimeBits || bits == 0x80000000u;
}

// Entry hold: true when the function must return at once, leaving its fixed
// result, because the gate is open and this frame is no tick.
inline bool entry_held() {
    return gate_open() && tick_due() == 0;
}

// Frame-time scaling of a positive per-frame quantity `step` (float bits):
// the amount per second stays the same at any presentation rate. Anything
// the scaling cannot use leaves the game's step.
inline uint32_t frame_scaled_step(uint32_t step, uint32_t nominal = kNominalStepBits) {
    if (!gate_open() || !positive_finite_bits(step)) return step;
    const uint32_t t = game_frame_time_bits();
    if (!usable_frame_time_bits(t)) return step;
    const float scaled = static_cast<float>(static_cast<double>(std::bit_cast<float>(t)) /
                                            static_cast<double>(std::bit_cast<float>(nominal)) *
                                            static_cast<double>(std::bit_cast<float>(step)));
    const uint32_t bits = std::bit_cast<uint32_t>(scaled);
    return (bits & 0x7fffffffu) < 0x7f800000u ? bits : step;
}

// Frame-time substitution of the game's fixed time step: the frame time,
// rounded to a float, in its place.
inline uint32_t frame_time_step(uint32_t step) {
    if (!gate_open() || !positive_finite_bits(step)) return step;
    const uint32_t t = game_frame_time_bits();
    if (!usable_frame_time_bits(t)) return step;
    const double v = static_cast<double>(std::bit_cast<float>(step));
    const float replaced = static_cast<float>(static_cast<double>(std::bit_cast<float>(t)) / v * v);
    const uint32_t bits = std::bit_cast<uint32_t>(replaced);
    return (bits & 0x7fffffffu) < 0x7f800000u ? bits : step;
}

} // namespace nx::pace
