// How a menu patch calls one of the game's own functions: on a private copy
// of the caller's whole context, so whatever the callee does to registers the
// translated caller never sees it.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>
#include <initializer_list>

namespace nx::options {

struct GuestCallResult {
    uint64_t x0;
    float v0; // lane 0 of V0
};

// Calls the host function generated for guest `function` with X0.. from `x`
// and lane 0 of V0.. from `v` (at most six of each; the rest of every
// argument register is zero), and SP when `sp` is not 0.
GuestCallResult call_guest(const GuestContext& caller, uint64_t function,
                           std::initializer_list<uint64_t> x, std::initializer_list<float> v = {},
                           uint64_t sp = 0);

// Calls slot `slot_offset` (bytes) of the table of functions of `object`,
// with the object in X0 and `x` after it.
GuestCallResult call_guest_virtual(const GuestContext& caller, uint64_t object,
                                   uint64_t slot_offset, std::initializer_list<uint64_t> x,
                                   std::initializer_list<float> v = {});

// The game's interface sounds: by id alone, and by id with the -1 the other
// player takes.
inline constexpr uint64_t kPlaySound = 0x7000277ff0;
inline constexpr uint64_t kPlaySoundOnChannel = 0x70002782c0;
void play_sound(const GuestContext& caller, uint32_t id);
void play_sound_on_channel(const GuestContext& caller, uint32_t id);

} // namespace nx::options
