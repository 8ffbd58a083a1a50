// The switches of block-draw batching, pipeline templates and the small
// per-draw services beside them; each read once, at its first use.
#pragma once

#include <cstdint>

namespace nx::nvn {

// VORELIN_PARALLEL89 as the template mode: 0 (off) when it begins with "0"
// or when any diagnostic that needs every draw recorded as it came is set,
// 2 when it begins with "2", else 1.
int template_mode();
// The diagnostics that turn the template mode off, in the order checked.
// switch NX_TARGETS_MEMCMP [off]: Present: turns off pipeline templates and block-draw batching
// (nothing else reads it).
inline constexpr const char* kTemplateModeBlockers[] = {
    "NX_DRAW_SLOW",        "NX_NO_DEDUP",       "NX_SWAP_FS",     "NX_SKIP_FS",
    "NX_SNAP_FS",          "NX_SNAP_FS_BEFORE", "NX_TRACE_DRAWS", "NX_TRACE_CMDS",
    "NX_TRACE_PASSES",     "NX_TRACE_SKIN",     "NX_FRAME_SIG",   "NX_SNAP_FOLLOW",
    "NX_DUMP_ON_TARGET",   "NX_DUMP_ON_FS",     "NX_CHECK_VERTS", "NX_GPU_PROFILE",
    "NX_TRACE_CUBE_DRAWS", "NX_TARGETS_MEMCMP"};

// Batching is on: VORELIN_PARALLEL91 does not begin with "0" and the
// template mode is not 0.
bool batch91_enabled();
// VORELIN_BATCH91_ADAPTIVE: on unless it begins with "0".
bool batch91_adaptive();
// VORELIN_PARALLEL104, decimal, 6 when unset: bit 0 skips the uniform
// comparison, bit 1 the vertex one, bit 2 the index one; bit 3 verifies
// everything and counts changes.
uint32_t template_check_mask();
// VORELIN_VULKAN_TOWER_PACKET, decimal 0..2, 1 when unset: where a flush
// takes its state from (0 the replay state, 1 the template, 2 both,
// compared).
int tower_packet_mode();
// VORELIN_VULKAN_TEMPLATE_ADMISSION is a non-zero number.
bool template_admission_enabled();
// VORELIN_PARALLEL96: on unless it begins with "0".
bool early_capture_checks();
// NX_SHADER_SCOPE_TWO_WAY is exactly "1".
bool shader_scope_two_way();

namespace testing {
// The template mode and batching switch read again (tests that change them).
void reread_template_switches();
} // namespace testing

} // namespace nx::nvn
