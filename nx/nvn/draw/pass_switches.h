// Environment switches of the render passes, each read once.
#pragma once

#include <cstdint>

namespace nx::nvn {

// On unless the value begins with 0.
bool lazy_resolves_enabled();        // VORELIN_PARALLEL148
bool keep_resolves_past_passes();    // VORELIN_PARALLEL153
bool targeted_flush_before_clears(); // VORELIN_PARALLEL155
bool clears_drop_resolves();         // VORELIN_PARALLEL157
bool targeted_flush_before_copies(); // VORELIN_PARALLEL159

// On when set to any value.
bool no_pass_barrier();     // NX_NO_PASS_BARRIER
bool narrow_pass_barrier(); // NX_PASS_BARRIER_NARROW
bool undefined_load();      // NX_UNDEFINED_LOAD
bool clears_scissored();    // NX_CLEARS_SCISSOR
bool clears_without_mask(); // NX_CLEARS_NO_MASK

// VORELIN_NVN_ATTACHMENT_BARRIERS is exactly "1".
bool attachment_barriers_requested();

// NX_TRACE_CUBES: the first presented frame to trace from; UINT64_MAX when
// unset.
uint64_t trace_cubes_from();

} // namespace nx::nvn
