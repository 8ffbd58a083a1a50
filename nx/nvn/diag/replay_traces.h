// Text traces that follow what the replay does with the game's draws, passes
// and dispatches, to find the draw that corrupts a frame. Each is a hook at a
// fixed point of the replay, off unless its switch is set (the huge-draw and
// compute lines are always on), each with its own limits. Every line goes
// through the render log. Buffer contents are read only inside their memory
// pool: what lies beyond prints as a missing view. Replaying thread only,
// under the Vulkan mutex (the NaN scan: the thread that starts a write-back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nx::nvn {

struct Cmd;
struct ShaderRecord;
struct TargetSet;
class Texture;

// One sampled texture of a draw as the draw replay resolved it: the texture
// id, the texture's address, and the view and sampler the id selects.
struct TraceTexture {
    uint64_t id = 0;
    uint64_t address = 0;
    uint32_t view_base_level = 0, view_levels = 0;
    uint32_t view_base_layer = 0, view_layers = 0;
    uint32_t view_swizzle = 0, view_format = 0;
    uint32_t min_filter = 0, mag_filter = 0;
    uint32_t wrap[3] = {};
    uint32_t compare_enable = 0, compare_function = 0, reduction = 0;
    float lod_min = 0, lod_max = 0, lod_bias = 0, anisotropy = 0;
};

// A replayed draw as the traces see it; `command` is the recorded draw.
struct TraceDraw {
    const TargetSet* targets = nullptr;
    uint32_t mode = 0;
    bool indexed = false;
    const Cmd* command = nullptr;
    const ShaderRecord* vertex = nullptr;
    const ShaderRecord* fragment = nullptr; // null: none
    const TraceTexture* textures = nullptr;
    size_t texture_count = 0;
};

// The running draw number (from 1 over the process) the traces print; the
// draw replay advances it.
void set_trace_draw_number(uint64_t draw);
uint64_t trace_draw_number();

// "begin: cleared, fresh", "end: reason", "clear deferred: slot, mask",
// "clear in pass: slot, mask | bound channel mask << 8".
void trace_pass_event(const char* event, const TargetSet& targets, uint32_t a, uint32_t b);

// At the end of each replayed draw: the huge-draw line, the cube-draw trace,
// the frame signature and the draw trace, in that order.
void trace_draw(const TraceDraw& draw);

// After each draw: true asks for a snapshot of it (snapshot follow).
bool snap_follow_draw(const TraceDraw& draw);

// Each draw after its bindings, before the draw command.
void trace_skin_draw(const TraceDraw& draw);

// Before each dispatch with non-zero groups: the first dispatch of each key
// prints the compute line; then the NaN trace notes the writers.
void trace_compute(const ShaderRecord& compute, uint32_t x, uint32_t y, uint32_t z);
void nan_trace_note_writers(const ShaderRecord& compute);
// Each write-back region before it is copied into guest memory.
void nan_trace_scan_write_back(const void* words, uint64_t destination, uint64_t bytes);

// Each windowed present, after its statistics, with its present number.
void frame_signature_end(uint64_t present);

// The glyph atlas the glyph lines look at: game data, a setting
// (VORELIN_GLYPH_ATLAS, hexadecimal; default 0x4383061d8).
uint64_t glyph_atlas_address();

// (bytes per component, components) of an integer vertex format, {0, 0} else.
struct IntegerShape {
    uint32_t bytes = 0, components = 0;
};
IntegerShape integer_attribute_shape(uint32_t nvn_attribute_format);

// FNV-1a 32-bit from the standard basis.
uint32_t fnv1a32(const void* bytes, size_t size, uint32_t hash = 0x811c9dc5u);

} // namespace nx::nvn
