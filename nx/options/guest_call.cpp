/*
 * Runs a game function on a copy of the caller's registers and returns its first integer and float
 * results. call_guest loads the arguments, sets the program counter and dispatches; the other
 * functions build on it. Only registers are isolated: what the callee writes to memory stays.
 */
#include "nx/options/guest_call.h"

#include "nx/core/dispatch.h"

#include <bit>
#include <cstring>

namespace nx::options {

GuestCallResult call_guest(const GuestContext& caller, uint64_t function,
                           std::initializer_list<uint64_t> x, std::initializer_list<float> v,
                           uint64_t sp) {
    GuestContext copy;
    std::memcpy(&copy, &caller, sizeof copy);
    // Clears the six argument registers of each kind so no caller value leaks in as an argument;
    // the remaining registers keep the caller's contents.
    for (int i = 0; i < 6; ++i) {
        copy.x[i] = 0;
        copy.v[i] = {};
    }
    int i = 0;
    for (uint64_t value : x) {
        if (i == 6) break;
        copy.x[i++] = value;
    }
    i = 0;
    for (float value : v) {
        if (i == 6) break;
        copy.v[i++].lo = std::bit_cast<uint32_t>(value);
    }
    if (sp != 0) copy.sp = sp;
    copy.pc = function;
    dispatch(&copy);
    return {copy.x[0], std::bit_cast<float>(static_cast<uint32_t>(copy.v[0].lo))};
}

GuestCallResult call_guest_virtual(const GuestContext& caller, uint64_t object,
                                   uint64_t slot_offset, std::initializer_list<uint64_t> x,
                                   std::initializer_list<float> v) {
    uint64_t table = 0;
    // The object's first 8 bytes point to its function table, so the object must not be null.
    std::memcpy(&table, reinterpret_cast<const void*>(object), sizeof table);
    uint64_t function = 0;
    std::memcpy(&function, reinterpret_cast<const void*>(table + slot_offset), sizeof function);
    // The object takes the first of six places, so a sixth value in x is dropped.
    uint64_t args[6] = {object};
    int n = 1;
    for (uint64_t value : x) {
        if (n == 6) break;
        args[n++] = value;
    }
    return call_guest(caller, function, {args[0], args[1], args[2], args[3], args[4], args[5]}, v);
}

void play_sound(const GuestContext& caller, uint32_t id) {
    call_guest(caller, kPlaySound, {id});
}

void play_sound_on_channel(const GuestContext& caller, uint32_t id) {
    call_guest(caller, kPlaySoundOnChannel, {id, ~uint64_t{0}});
}

} // namespace nx::options
