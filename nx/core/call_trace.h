// The guest entry trace: the per-slot record of the last guest function each
// guest thread entered, the process-wide trace switches, and the hook that
// generated code calls at function entry while the trace is on.
#pragma once

#include <atomic>
#include <cstdint>

namespace nx {

// Slot 0 is the main guest thread, 1 + i guest thread record i (64 records);
// one spare.
inline constexpr uint32_t kTraceSlots = 66;

// Written by each slot's own thread, read without a lock by the fault filter
// and the position monitor: every word is a relaxed 64-bit atomic, so readers
// may see stale values but never torn ones.
struct CallTrace {
    std::atomic<uint64_t> entry[kTraceSlots];
    std::atomic<uint64_t> caller_lr[kTraceSlots];
    std::atomic<uint64_t> x0[kTraceSlots];
};

CallTrace& call_trace();

// Clears a slot's three trace words (done when a guest thread is created).
void clear_call_trace_slot(uint32_t slot);

// Set once at boot, before any guest code runs. Generated code reads
// entry_trace_enabled directly at every traced function entry.
extern uint32_t entry_trace_enabled;
extern uint32_t boot_trace_enabled;
// Set by the trace hook when the game's boot logo routine runs.
extern std::atomic<uint32_t> boot_logo_seen;

// The entry trace hook; called by generated code only while
// entry_trace_enabled is non-zero.
void trace_guest_call(uint64_t entry, uint64_t caller_lr, uint64_t x0);

} // namespace nx
