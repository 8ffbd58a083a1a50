// The skinning dispatches computed on the CPU: a recognised program whose
// dispatch passes every check is skinned into a shadow of its destination
// and the GPU records nothing. Every refusal sends the dispatch back to the
// GPU; with NX_TRACE_CPU_SKIN_REJECT the first refusals of each reason are
// printed. Replay thread only.
#pragma once

#include "nx/skin/skin_switches.h"

#include <cstdint>

namespace nx::nvn {
struct ShaderRecord;
}

namespace nx::nvn::replay {

enum class SkinRejectReason : uint32_t {
    graphics_storage,
    dispatch_shape,
    bindings,
    address,
    args_access,
    range_size,
    matrix_count,
    guest_alias,
    source_access,
    palette_access,
    destination_access,
    palette_value,
    joint_index,
    vertex_value,
};
inline constexpr uint32_t kSkinRejectReasons = 14;
const char* skin_reject_word(SkinRejectReason reason);

// Process-wide; the statistics print reads and resets all but the lines.
struct SkinDispatchCounters {
    uint64_t considered = 0;
    uint64_t done = 0;
    uint64_t vertices = 0;
    uint64_t canonical_nan_tangents = 0;
    uint64_t canonical_nan_positions = 0;
    uint64_t rejections[kSkinRejectReasons] = {};
    uint64_t rejection_lines[kSkinRejectReasons] = {}; // never reset
};
SkinDispatchCounters& skin_dispatch_counters();

// Live from one begin_compute_dispatch to the next.
struct SkinDispatchMarks {
    bool substitution = false; // a fast path replaced the dispatch's data
    bool memo_hit = false;
};
SkinDispatchMarks& skin_dispatch_marks();

// The switches a skin dispatch reads, from the environment once.
struct SkinDispatchSwitches {
    bool skin = false;               // NX_CPU_SKIN begins with "1"
    bool morph = false;              // NX_CPU_MORPH begins with "1"
    bool fuse_validation = false;    // NX_CPU_SKIN_FUSE_VALIDATION is "1"
    bool nan_tangents = false;       // NX_CPU_SKIN_NAN_TANGENTS begins with "1"
    bool nan_positions = false;      // NX_CPU_SKIN_NAN_POSITIONS begins with "1"
    bool trace_rejections = false;   // NX_TRACE_CPU_SKIN_REJECT is set
    uint64_t trace_from_present = 0; // its leading integer
};
SkinDispatchSwitches read_skin_dispatch_switches(SwitchReader read);

// What the device and processor gate looks at.
struct SkinGateInputs {
    uint32_t vendor = 0, device = 0;
    bool fma = false, avx = false;
};
bool skin_gate_open(const SkinGateInputs& inputs);
// The renderer's device and this processor, asked once.
bool cpu_compute_paths_supported();
// NX_CPU_SKIN through the submission modes, NX_COMPUTE_SEPARATE and the
// gate, decided on the first dispatch that asks.
bool cpu_skin_enabled();
// NX_CPU_MORPH through the same conditions.
bool cpu_morph_enabled();
// A binding of the dispatch being replayed as the CPU sees it: host bytes
// (null: none) and a size no larger than its pool holds past them, capped
// at 16 MiB.
struct DispatchHostBinding {
    uint8_t* host = nullptr;
    uint64_t size = 0;
};
DispatchHostBinding dispatch_uniform_host(uint32_t slot);
DispatchHostBinding dispatch_storage_host(uint32_t slot);
// In place of the environment and the device, for the rest of the process
// (until the next call): tests.
void set_skin_dispatch_switches_for_testing(const SkinDispatchSwitches& switches,
                                            const SkinGateInputs& gate);

// The canonical-NaN switch of the layout, on the reference GPU only.
bool nan_switch_enabled(bool tangents);

// Rejection tracing is on and the frame count has reached its value.
bool cpu_skin_reject_trace_active();

// The entry points of the dispatch replay.
void begin_skin_dispatch();
bool try_cpu_skin(const ShaderRecord* program, uint32_t x, uint32_t y, uint32_t z);
void note_uniform_substitution_mark();
// Graphics accesses to compute-written ranges so far; the pipelined submit
// compares it between its split and its submit.
uint64_t graphics_shadow_access_count();

} // namespace nx::nvn::replay
