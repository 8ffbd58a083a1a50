// The functions of the game's main module that carry frame-rate gates, by
// guest address: which forms of gate each one has, whether a gate there is
// restricted to given callers, what an entry hold leaves on an in-between
// frame, and which pacing hooks it calls. The translator weaves the gates;
// this table is what binds each gate to its function, for the tools and the
// checks that every named hook exists.
#pragma once

#include <cstdint>
#include <span>

namespace nx::pace {

enum GateForm : uint8_t {
    kEntryHold = 1,        // returns at once on an in-between frame
    kTickGate = 2,         // tick-counted counters, tick-only sections
    kFrameTimeScaling = 4, // a per-frame step scaled or replaced by the frame time
    kHostHooks = 8,        // calls host hooks
};

enum class EntryHoldResult : uint8_t {
    unlisted, // no entry hold, or one whose result the generated code alone knows
    nothing,  // the function has no result
    x0_one,   // X0 = 1
    x0_zero,  // X0 = 0
};

struct GatedFunction {
    uint64_t address;
    uint8_t forms; // GateForm bits
    bool caller_specific;
    EntryHoldResult held_result;
    bool held_on_condition;             // the hold also asks the object or an argument
    std::span<const char* const> hooks; // names in nx::pace
};

std::span<const GatedFunction> gated_functions();
// The function's entry, or null when it carries no gate.
const GatedFunction* find_gated_function(uint64_t address);

} // namespace nx::pace
